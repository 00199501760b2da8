#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace pernu::testing {

// A real Syncthing instance on 127.0.0.1 with its own home in the directory, a known API key, and
// nothing that reaches beyond the machine, except the announcements to a local discovery server
// when one is given. Stopped when the value goes.
class SyncthingInstance {
 public:
  SyncthingInstance(const std::string& dir, const std::string& apiKey, const std::string& announceServer = "");
  const std::string& deviceID() const { return deviceID_; }
  int apiPort() const { return apiPort_; }
  int bepPort() const { return bepPort_; }
  const std::string& apiKey() const { return apiKey_; }
  void stop();
  // Starts it again after stop(), with the same home, ports and identity.
  void start();

 private:
  std::string dir_;
  std::string home_;
  std::string apiKey_;
  int apiPort_ = 0;
  int bepPort_ = 0;
  std::string deviceID_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Syncthing's global discovery server on 127.0.0.1 with a certificate of its own.
class DiscoveryServer {
 public:
  explicit DiscoveryServer(const std::string& dir);
  // The base URL the server asks, and the one instances announce to (pinning its certificate).
  std::string lookupURL() const;
  std::string announceURL() const;

 private:
  int port_ = 0;
  std::string deviceID_;
  std::unique_ptr<BackgroundProcess> process_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

// Waits until something accepts connections on the port of 127.0.0.1.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// Two instances with their homes in dir/a and dir/b and the API keys "key-of-a" and "key-of-b".
struct SyncthingPair {
  explicit SyncthingPair(const std::string& dir);
  SyncthingInstance a, b;
};

// Makes the two instances share the folder "shared", each under data/<its device ID>.
ProcessResult shareFolder(const std::string& data, const SyncthingInstance& a, const SyncthingInstance& b);

}  // namespace pernu::testing
