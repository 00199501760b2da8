#pragma once

#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/asio.hpp"
#include "core/duration.hpp"

namespace pernu {

// A one-way "stop now" flag that coroutines can wait on. request() may be called from any thread,
// any number of times; every current and future wait() then completes.
class StopSignal {
 public:
  explicit StopSignal(asio::any_io_executor executor);

  void request();
  bool requested() const { return requested_.load(); }

  asio::awaitable<void> wait();
  // Sleeps for d; returns false when woken early by request() (or when it was already requested).
  asio::awaitable<bool> sleep(Duration d);

 private:
  std::atomic<bool> requested_{false};
  // Never sent to: closing it wakes every receiver at once, safely from any thread.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_;
};

}  // namespace pernu
