#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace pernu {

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

namespace {

// The message with its control characters written as escapes: logged values come from devices and
// clients, and a line break in one must not forge a line.
std::string escapeControls(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    }
  }
  return out;
}

}  // namespace

void logLine(std::string_view message) { logLineTo(stdout, escapeControls(message)); }

void logLineTo(std::FILE* out, std::string_view message) {
  static std::mutex mu;
  std::string line = logPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void fatal(std::string_view line) {
  logLine(line);
  std::exit(1);
}

}  // namespace pernu
