#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace pernu::testing {

// A real Syncthing instance on 127.0.0.1 with its own home in the directory, a known API key, and
// nothing that reaches beyond the machine. Stopped when the value goes.
class SyncthingInstance {
 public:
  SyncthingInstance(const std::string& dir, const std::string& apiKey);
  const std::string& deviceID() const { return deviceID_; }
  int apiPort() const { return apiPort_; }
  int bepPort() const { return bepPort_; }
  const std::string& apiKey() const { return apiKey_; }
  void stop();

 private:
  std::string home_;
  std::string apiKey_;
  int apiPort_ = 0;
  int bepPort_ = 0;
  std::string deviceID_;
  std::unique_ptr<BackgroundProcess> process_;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

}  // namespace pernu::testing
