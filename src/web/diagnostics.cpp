/*
 * Renders a plain-text page about the running process. The handler asks the supervisors for their
 * services one after another, then adds the fleet's servers when there is a fleet, and the process
 * figures last. The text is gathered in one stream and becomes the response body only when
 * complete.
 */
#include "web/diagnostics.hpp"

#include <jemalloc/jemalloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/offload.hpp"
#include "core/supervisor.hpp"

namespace pernu::web {

namespace {

std::string processFigures() {
  std::ostringstream out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Linux reports these as "Name:<tab>value", and the lines are copied as they are, units
    // included.
    if (line.starts_with("Threads:") || line.starts_with("VmRSS:") || line.starts_with("VmHWM:") ||
        line.starts_with("VmSize:")) {
      out << "  " << line << "\n";
    }
  }
  std::error_code ec;
  // With the error code overload a directory that cannot be read gives an end iterator and so a
  // count of 0. The count includes the descriptors this function holds itself: the status stream,
  // still open, and the directory being listed.
  auto fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec), {});
  out << "  Open files:\t" << fds << "\n";
  // The allocator's figures are as of its last epoch: move it on first.
  uint64_t epoch = 1;
  size_t size = sizeof epoch;
  mallctl("epoch", &epoch, &size, &epoch, size);
  // Bytes become whole kB, rounded down: 10000 shows as 9. A statistic the allocator does not
  // offer shows as 0.
  auto figure = [](const char* name) {
    size_t value = 0, size = sizeof value;
    return mallctl(name, &value, &size, nullptr, 0) == 0 ? value / 1024 : 0;
  };
  out << "  Heap in use:\t" << figure("stats.allocated") << " kB\n";
  out << "  Heap resident:\t" << figure("stats.resident") << " kB\n";
  out << "  Heap mapped:\t" << figure("stats.mapped") << " kB\n";
  return out.str();
}

std::string fleetServers(pgFleet& fleet) {
  std::ostringstream out;
  out << "\nFleet servers (this one is " << fleet.serverName() << ")\n";
  auto live = fleet.live();
  // The error becomes a line of the page rather than a failure, so the other sections still
  // appear.
  if (!live) {
    out << "  " << live.error().text() << "\n";
    return out.str();
  }
  for (const auto& s : *live) {
    out << "  " << s.name << "\t" << s.address << "\tstarted " << s.startedAt.rfc3339() << "\theartbeat "
        << s.heartbeatAt.rfc3339() << "\n";
  }
  return out.str();
}

}  // namespace

Handler diagnostics(std::shared_ptr<pgFleet> fleet) {
  return [fleet](Request& req, Response& res) -> asio::awaitable<void> {
    // The handler is mounted on a prefix, so paths below it arrive here too and are answered with
    // 404.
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
    if (fleet) {
      // The fleet is read through offload, as live() is a plain call that cannot suspend the
      // coroutine. The lambda holds its own reference to the fleet.
      auto read = [fleet] { return fleetServers(*fleet); };
      out << co_await offload(std::move(read));
    }
    out << "\nProcess\n" << processFigures();
    res.status = 200;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = out.str();
  };
}

}  // namespace pernu::web
