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

void logLine(std::string_view message) { logLineTo(stdout, message); }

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
