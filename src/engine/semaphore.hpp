#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/asio.hpp"

namespace pernu {

// Bounds the device requests in flight. Units are taken by coroutines, which wait without holding a
// thread; giving units back or raising the capacity wakes every waiter, and they compete again (no
// first-come order). Safe for use from any thread.
class semaphore {
 public:
  explicit semaphore(int64_t capacity) : max_(capacity), available_(capacity) {}

  // Waits until min(n, capacity) units are free, then takes them.
  asio::awaitable<void> take(int64_t n);
  // Returns min(n, capacity) units, never raising the free units above the capacity.
  void give(int64_t n);
  // Changes the capacity; the free units move by the same amount, kept within 0 and the capacity.
  void setCapacity(int64_t capacity);

  int64_t available() const;
  int64_t capacity() const;

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void wakeAll();  // with mu_ held

  mutable std::mutex mu_;
  int64_t max_;
  int64_t available_;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// The process-wide semaphore of the device client: capacity 25 until start-up sets the
// concurrency option.
semaphore& deviceRequestLimit();

}  // namespace pernu
