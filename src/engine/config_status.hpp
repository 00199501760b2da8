#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace pernu {

// Tells the configuration status of a device: the error its configuration pusher last reported,
// or none (also for a device not reported on yet).
class statuser {
 public:
  virtual ~statuser() = default;
  virtual Error Status(const std::string& deviceID) = 0;
};

// The statuses the configuration pushers report, read by the API's summaries.
class configStatusRegistry : public statuser {
 public:
  void Set(const std::string& deviceID, const Error& error) {
    std::lock_guard lock(mu_);
    statuses_[deviceID] = error;
  }
  Error Status(const std::string& deviceID) override {
    std::lock_guard lock(mu_);
    auto found = statuses_.find(deviceID);
    return found == statuses_.end() ? Error() : found->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Error> statuses_;
};

}  // namespace pernu
