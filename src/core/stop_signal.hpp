#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/asio.hpp"
#include "core/duration.hpp"

namespace pernu {

// A one-way "stop now" flag that coroutines can wait on. request() may be called from any thread,
// any number of times; every current and future wait then ends. Every per-device service holds
// one, so it holds no more than a lock and the list of what to tell: waits are plain timer waits
// that request() cancels.
class StopSignal {
 public:
  // While it lives, runs `onStop` at request(), or at once if stop was requested already (nothing
  // without a signal). It runs on the requesting thread under the signal's lock: it must be short,
  // thread-safe, and must not use the signal.
  class Listener {
   public:
    Listener(StopSignal* signal, std::function<void()> onStop);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

   private:
    friend class StopSignal;
    struct AddedLater {};
    // Added by the signal itself, under its lock.
    Listener(StopSignal* signal, std::function<void()> onStop, AddedLater);

    StopSignal* signal_;
    std::function<void()> onStop_;
  };

  void request();
  bool requested() const { return requested_.load(); }

  // Until request(); also ends when the awaiting operation is cancelled (as by operator|| when the
  // other side finishes first).
  asio::awaitable<void> wait();
  // Sleeps for d; returns false when woken early by request() (or when it was already requested).
  asio::awaitable<bool> sleep(Duration d);

 private:
  asio::awaitable<bool> sleepUntil(std::chrono::steady_clock::time_point at);
  void add(Listener* listener);
  void remove(Listener* listener);

  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::vector<Listener*> listeners_;  // under mu_
};

}  // namespace pernu
