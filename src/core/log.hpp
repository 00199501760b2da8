#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <string_view>

namespace pernu {

// Writes one log line to standard output: the local date and time as "YYYY/MM/DD HH:MM:SS", a
// blank and the message, its control characters escaped ("\n", "\r", "\t", "\x1b"), so that
// one message is one line. Lines from different threads never interleave.
void logLine(std::string_view message);
// The message as it is, to another stream (a command-line program traces multi-line bodies to
// standard error).
void logLineTo(std::FILE* out, std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1: the end of a fatal start-up error.
[[noreturn]] void fatal(std::string_view line);

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string logPrefix();

}  // namespace pernu
