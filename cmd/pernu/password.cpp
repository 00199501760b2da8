#include "password.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pernu::cli {
namespace {

termios savedTerminal;

// An interrupt while echo is off gives the terminal back as it was before ending the program.
void restoreAndRaise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

Result<std::string> readLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::make(std::string("reading password: ") + std::strerror(errno));
    if (n == 0) {
      if (line.empty()) return Error::make("reading password: no password given");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<std::string> readPassword() {
  if (!isatty(STDIN_FILENO)) return readLine();
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return Error::make(std::string("terminal: ") + std::strerror(errno));
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ECHONL;
  auto previousInt = signal(SIGINT, restoreAndRaise);
  auto previousTerm = signal(SIGTERM, restoreAndRaise);
  // Echo goes off before the prompt shows, and nothing typed is discarded: a password typed as
  // soon as the prompt appears is read, never echoed.
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  auto password = readLine();
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(SIGINT, previousInt);
  signal(SIGTERM, previousTerm);
  return password;
}

}  // namespace pernu::cli
