#pragma once

#include <string>

#include "core/asio.hpp"

namespace pernu {

// A long-running activity under a supervisor. serve() runs until stop() is called (then it must
// return promptly, at its next wait) or until it fails; stop() may be called from any thread.
class Service {
 public:
  virtual ~Service() = default;
  virtual asio::awaitable<void> serve() = 0;
  virtual void stop() = 0;
  // The name shown in supervisor log lines.
  virtual std::string name() const = 0;
};

}  // namespace pernu
