#include "support/syncthing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace pernu::testing {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

SyncthingInstance::SyncthingInstance(const std::string& dir, const std::string& apiKey)
    : home_(dir + "/syncthing"), apiKey_(apiKey), apiPort_(freePort()), bepPort_(freePort()) {
  std::filesystem::create_directories(home_);
  auto made = runProcess({"/usr/bin/python3", PERNU_SOURCE_DIR "/tests/support/syncthing_home.py", home_,
                          std::to_string(apiPort_), std::to_string(bepPort_), apiKey_});
  if (made.status != 0) throw std::runtime_error("syncthing home: " + made.err);
  deviceID_ = made.out.substr(0, made.out.find('\n'));
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"syncthing", "serve", "--home=" + home_, "--no-browser", "--no-restart",
                               "--no-upgrade", "--logfile=-"},
      dir + "/syncthing.log",
      std::vector<std::string>{"STNODEFAULTFOLDER=1", "STNOUPGRADE=1", "STNORESTART=1", "STMONITORED=yes"});
  if (!process_->waitForOutput("GUI and API listening on", std::chrono::seconds(60))) {
    throw std::runtime_error("syncthing did not start: " + process_->output());
  }
}

void SyncthingInstance::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait();
  process_.reset();
}

}  // namespace pernu::testing
