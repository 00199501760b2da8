/*
 * Starts real Syncthing and discovery server processes for tests and ties their lifetime to C++
 * values. Each constructor picks ports, prepares a home with an identity, launches the process and
 * returns only once it is reachable, or throws with the collected output. An instance can be
 * stopped and started again because start() uses nothing but members the constructor has already
 * set. Sharing a folder is left to a script that is given both instances' ports, keys and device
 * IDs.
 */
#include "support/syncthing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pernu::testing {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address still has port 0, so the kernel chooses a port here and getsockname reads the
  // choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each try, since one whose connect failed cannot portably be used for
    // another.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The device ID of the certificate in a Syncthing home; run from an empty home, it makes one.
static std::string makeSyncthingIdentity(const std::string& home) {
  auto made = runProcess({"syncthing", "generate", "--home=" + home, "--no-default-folder", "--skip-port-probing"});
  if (made.status != 0) throw std::runtime_error("syncthing generate: " + made.err);
  auto id = runProcess({"syncthing", "serve", "--home=" + home, "--device-id"});
  if (id.status != 0) throw std::runtime_error("syncthing --device-id: " + id.err);
  // Keeps the first line without its newline; if there is none, find gives npos and the whole
  // output is kept.
  return id.out.substr(0, id.out.find('\n'));
}

DiscoveryServer::DiscoveryServer(const std::string& dir) : port_(freePort()) {
  std::string home = dir + "/discosrv";
  // The identity comes before the launch: the command below names its cert.pem and key.pem, and
  // announceURL() carries its device ID.
  deviceID_ = makeSyncthingIdentity(home);
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"stdiscosrv", "-listen", "127.0.0.1:" + std::to_string(port_), "-replication-listen",
                               "127.0.0.1:" + std::to_string(freePort()), "-cert", home + "/cert.pem", "-key",
                               home + "/key.pem", "-db-dir", home + "/db"},
      dir + "/discosrv.log");
  if (!waitForPort(port_, std::chrono::seconds(30))) {
    throw std::runtime_error("stdiscosrv did not start: " + process_->output());
  }
}

std::string DiscoveryServer::lookupURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string DiscoveryServer::announceURL() const { return lookupURL() + "?id=" + deviceID_; }

SyncthingInstance::SyncthingInstance(const std::string& dir, const std::string& apiKey,
                                     const std::string& announceServer)
    : dir_(dir), home_(dir + "/syncthing"), apiKey_(apiKey), apiPort_(freePort()), bepPort_(freePort()) {
  std::filesystem::create_directories(home_);
  auto made = runProcess({"/usr/bin/python3", PERNU_SOURCE_DIR "/tests/support/syncthing_home.py", home_,
                          std::to_string(apiPort_), std::to_string(bepPort_), apiKey_, announceServer});
  if (made.status != 0) throw std::runtime_error("syncthing home: " + made.err);
  deviceID_ = made.out.substr(0, made.out.find('\n'));
  start();
}

void SyncthingInstance::start() {
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"syncthing", "serve", "--home=" + home_, "--no-browser", "--no-restart",
                               "--no-upgrade", "--logfile=-"},
      dir_ + "/syncthing.log",
      std::vector<std::string>{"STNODEFAULTFOLDER=1", "STNOUPGRADE=1", "STNORESTART=1", "STMONITORED=yes"});
  // The process exists well before its API answers, so this waits up to 60 seconds for the log
  // line that announces it.
  if (!process_->waitForOutput("GUI and API listening on", std::chrono::seconds(60))) {
    throw std::runtime_error("syncthing did not start: " + process_->output());
  }
}

// Waits for the process to end, so that a following start() does not meet the old one still
// holding the home and ports. A second call does nothing, because process_ is already empty.
void SyncthingInstance::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait();
  process_.reset();
}

namespace {
// Gives the path back so that the directory can be made inside an initializer list, before the
// instance itself is constructed.
std::string madeDirectory(const std::string& path) {
  std::filesystem::create_directories(path);
  return path;
}
}  // namespace

SyncthingPair::SyncthingPair(const std::string& dir)
    : a(madeDirectory(dir + "/a"), "key-of-a"), b(madeDirectory(dir + "/b"), "key-of-b") {}

// Hands back the script's result unchecked, unlike the setups above, which throw; the caller has
// to look at the status.
ProcessResult shareFolder(const std::string& data, const SyncthingInstance& a, const SyncthingInstance& b) {
  return runProcess({"/usr/bin/python3", PERNU_SOURCE_DIR "/tests/support/syncthing_share.py", "shared", data,
                     std::to_string(a.apiPort()), a.apiKey(), a.deviceID(), std::to_string(a.bepPort()),
                     std::to_string(b.apiPort()), b.apiKey(), b.deviceID(), std::to_string(b.bepPort())});
}

}  // namespace pernu::testing
