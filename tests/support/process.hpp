#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pernu::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program with arguments, the environment given as NAME=value entries added to ours, and
// the text as standard input; waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::string& input = "");

// A program running beside the test, its standard output and error going to files. Killed (SIGKILL)
// when the value goes, unless it was waited for.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& outputPath,
                    const std::vector<std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Waits up to the timeout for the program to end; its exit status, 128 + the signal's number when
  // a signal ended it (as a shell reports it), -1 when it was already waited for, -2 on time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What it wrote so far (standard output and error together).
  std::string output() const;
  // Waits until its output contains the text; false on time-out or when it ended first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int pid_ = -1;
  std::string outputPath_;
};

// A fresh directory under the system's temporary directory, removed with everything in it when
// the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

}  // namespace pernu::testing
