#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <list>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/asio.hpp"

namespace pernu {

// Bounds the device requests in flight. Units are taken by coroutines, which wait without holding a
// thread. Giving units back or raising the capacity wakes waiters, who compete again with every
// other taker (no first-come order). Only as many waiters are woken as the free units could let
// through: with thousands waiting, waking them all on every give costs more than the requests.
// Safe for use from any thread.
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
  struct Waiter;
  class Registration;
  void wake();  // with mu_ held: wakes the waiters the free units could let through

  mutable std::mutex mu_;
  int64_t max_;
  int64_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;  // oldest first
};

// Units taken from a semaphore, given back when the holder goes: on every way out of a coroutine,
// also when it throws or is destroyed.
struct semaphoreUnits {
  semaphore& from;
  int64_t n;
  ~semaphoreUnits() { from.give(n); }
};

// The process-wide semaphore of the device client: capacity 25 until start-up sets the
// concurrency option.
semaphore& deviceRequestLimit();

}  // namespace pernu
