#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"

namespace pernu::testing {

// The scripted device of fake_device.py on 127.0.0.1 with a throwaway certificate, answering to
// the API key given. Stopped when the value goes.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(const std::string& dir, const std::string& apiKey = "the-key");
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

}  // namespace pernu::testing
