/*
 * Reads the state of the running process from /proc and system calls and appends it as seven
 * unlabelled metrics. The values are taken anew on each call, so they have no family in the
 * registry; Registry::expose() appends them after its own.
 */
#include "metrics/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "metrics/registry.hpp"

namespace pernu::metrics {
namespace {

// The help text goes out unescaped, so it must not contain a backslash or a line break.
void one(std::string& out, const char* name, const char* type, const char* help, double value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
         formatValue(value) + "\n";
}

// Gives 0 when the directory cannot be opened. The test on the first character skips "." and "..".
// With descriptors 0, 1, 2 and one socket open, the loop counts 5 and the result is 4.
int countOpenFiles() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    --n;  // the directory stream itself
  }
  return n;
}

}  // namespace

void exposeProcessMetrics(std::string& out) {
  // /proc/self/stat: fields after the command name, which may hold blanks, start after ") ".
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Searched from the end because the command name may itself contain ") ". If the file could not
  // be read there is no match, and nothing is appended.
  auto close = stat.rfind(") ");
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  // f[0] is field 3, so at(14) reads f[11]; a missing field makes at() throw.
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  // Indices from field 3 (state): utime 14, stime 15, num_threads 20, starttime 22, vsize 23, rss 24.
  auto at = [&](int field) { return std::stod(f.at(size_t(field - 3))); };
  double ticks = double(sysconf(_SC_CLK_TCK));
  double pageSize = double(sysconf(_SC_PAGESIZE));

  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    // The boot time in Unix seconds. The start time in field 22 counts ticks since boot, so the
    // two are added below: with 100 ticks per second, 500 ticks means 5 s after boot.
    if (line.rfind("btime ", 0) == 0) bootTime = std::stod(line.substr(6));
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);

  one(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
      (at(14) + at(15)) / ticks);
  one(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", double(files.rlim_cur));
  one(out, "process_open_fds", "gauge", "Number of open file descriptors.", countOpenFiles());
  // The kernel gives the resident size in pages, but the virtual size in bytes.
  one(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", at(24) * pageSize);
  one(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      bootTime + at(22) / ticks);
  one(out, "process_threads", "gauge", "Number of OS threads in the process.", at(20));
  one(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", at(23));
}

}  // namespace pernu::metrics
