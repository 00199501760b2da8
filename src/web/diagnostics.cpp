#include "web/diagnostics.hpp"

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/supervisor.hpp"

namespace pernu::web {

namespace {

std::string processFigures() {
  std::ostringstream out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:") || line.starts_with("VmRSS:") || line.starts_with("VmHWM:") ||
        line.starts_with("VmSize:")) {
      out << "  " << line << "\n";
    }
  }
  std::error_code ec;
  auto fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec), {});
  out << "  Open files:\t" << fds << "\n";
  struct mallinfo2 heap = mallinfo2();
  out << "  Heap in use:\t" << heap.uordblks / 1024 << " kB\n";
  out << "  Heap free:\t" << heap.fordblks / 1024 << " kB\n";
  out << "  Heap mapped:\t" << heap.hblkhd / 1024 << " kB\n";
  return out.str();
}

}  // namespace

Handler diagnostics() {
  return [](Request& req, Response& res) -> asio::awaitable<void> {
    if (req.path != "/debug/pprof/") {
      plainText(res, 404, "404 page not found");
      co_return;
    }
    std::ostringstream out;
    out << "Supervisors\n";
    for (const auto& supervisor : Supervisor::all()) {
      auto services = co_await supervisor->report();
      out << "  " << supervisor->name() << " (" << services.size() << " services)\n";
      for (const auto& s : services) {
        out << "    " << s.name << "\t" << s.state << "\trestarts " << s.restarts << "\n";
      }
    }
    out << "\nProcess\n" << processFigures();
    res.status = 200;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = out.str();
  };
}

}  // namespace pernu::web
