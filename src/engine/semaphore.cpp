#include "engine/semaphore.hpp"

#include <algorithm>

namespace pernu {

asio::awaitable<void> semaphore::take(int64_t n) {
  for (;;) {
    std::shared_ptr<Wakeup> wakeup;
    {
      std::lock_guard lock(mu_);
      int64_t k = std::min(n, max_);
      if (available_ >= k) {
        available_ -= k;
        co_return;
      }
      // A wake-up sent before we start waiting stays in the channel, so none is missed.
      wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
      waiters_.push_back(wakeup);
    }
    co_await wakeup->async_receive(asio::use_awaitable);
  }
}

void semaphore::give(int64_t n) {
  std::lock_guard lock(mu_);
  available_ = std::min(max_, available_ + std::min(n, max_));
  wakeAll();
}

void semaphore::setCapacity(int64_t capacity) {
  std::lock_guard lock(mu_);
  available_ = std::clamp<int64_t>(available_ + capacity - max_, 0, std::max<int64_t>(capacity, 0));
  max_ = capacity;
  wakeAll();
}

void semaphore::wakeAll() {
  for (auto& w : waiters_) w->try_send(boost::system::error_code());
  waiters_.clear();
}

int64_t semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

int64_t semaphore::capacity() const {
  std::lock_guard lock(mu_);
  return max_;
}

semaphore& deviceRequestLimit() {
  static semaphore limit(25);
  return limit;
}

}  // namespace pernu
