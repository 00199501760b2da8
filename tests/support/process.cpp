/*
 * Runs child programs with fork and exec, either to their end with captured output or beside the
 * test with output going to a file, and offers temporary directories and whole-file reading and
 * writing. In BackgroundProcess, pid_ is the shared state: it is positive while the child has not
 * been reaped and -1 afterwards, and the methods that signal or wait check it first.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pernu::testing {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input) {
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading early must not end the test
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of the input's write end, or it would never see the end of its
    // own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and buffered output copied from the test process; 127 is what
    // a shell reports for a command it cannot find.
    _exit(127);
  }
  // While the parent held the write ends of the output pipes, reading them would never reach the
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Feed the input while reading the outputs, so that neither side waits on a full pipe.
  ProcessResult result;
  std::string_view rest = input;
  if (rest.empty()) {
    close(in[1]);
    // poll() ignores entries with a negative descriptor, so -1 marks a finished stream here and
    // below.
    in[1] = -1;
  } else {
    // A writable pipe may have less room than the input needs, and a blocking write would then
    // stall the reading. With room for 65536 bytes, an input of 100000 leaves 34464 for later
    // rounds.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    poll(fds, 3, -1);
    for (int i = 0; i < 2; ++i) {
      // At the end of a pipe POLLHUP can come without POLLIN, and the read that returns 0 is what
      // closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, rest.data(), rest.size());
      if (n > 0) rest.remove_prefix(size_t(n));
      // EAGAIN means a full pipe and a later try; other errors, such as EPIPE from a child that
      // closed its input, give up the rest.
      if (n < 0 && errno != EAGAIN) rest = {};
      if (rest.empty()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  // The child may close its outputs with input still unsent; closing the pipe lets a child waiting
  // for more input end before waitpid.
  if (fds[2].fd >= 0) close(fds[2].fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outputPath,
                                     const std::vector<std::string>& env)
    : outputPath_(outputPath) {
  // Emptied before the program starts, so that what an earlier program wrote there is never read as
  // this one's output.
  close(open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Both streams share one open file and so one offset, which makes them append after each other
    // instead of overwriting.
    dup2(fd, 1);
    dup2(fd, 2);
    // A process group of its own lets the destructor kill the program's children along with it.
    setpgid(0, 0);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    // Reaches the child even if it has not yet got as far as setpgid.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void BackgroundProcess::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A reaped id may be given to another process, so it must not be signalled again. A program
      // ended by SIGTERM (15) yields 143. After a time-out pid_ stays, and wait() can be called
      // again.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -2;
    usleep(10000);
  }
  return -1;
}

std::string BackgroundProcess::output() const { return readText(outputPath_); }

bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    // The program may write the text between the check above and its end, hence one last look.
    // Reaping it here makes a later wait() return -1.
    if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return output().find(text) != std::string::npos;
    }
    usleep(20000);
  }
  return false;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pernu-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, which would block the removal. The error
  // code keeps the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace pernu::testing
