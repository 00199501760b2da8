#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/asio.hpp"
#include "storage/db.hpp"

namespace pernu {

// The first reads of a configuration pusher's tick, its device's polled configuration time and its
// tags, gathered with those of the pushers waiting at the same time into one store call for up to
// kBatch devices, on the blocking pool; at most kCalls such calls run at once. Every pusher of a
// fleet ticks at the same moment, and on PostgreSQL two statements for each of 14,000 devices
// took the processor from the status polls for half a minute every interval. Safe for use from any
// thread; create it with std::make_shared.
class pusherReads : public std::enable_shared_from_this<pusherReads> {
 public:
  static constexpr size_t kBatch = 128;
  static constexpr int kCalls = 2;

  explicit pusherReads(std::shared_ptr<db> store) : store_(std::move(store)) {}

  asio::awaitable<DeviceConfigTimeAndTags> read(std::string deviceID);

 private:
  struct Waiter;
  // On the blocking pool: answers the waiting reads, a batch at a time, until none waits.
  void answerWaiting();

  std::shared_ptr<db> store_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Waiter>> waiting_;  // under mu_
  int calls_ = 0;                                // under mu_: answerWaiting runs in progress
};

}  // namespace pernu
