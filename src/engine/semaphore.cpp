#include "engine/semaphore.hpp"

#include <algorithm>

namespace pernu {

struct semaphore::Waiter {
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Waiter(asio::any_io_executor ex, int64_t n) : n(n), wakeup(ex, 1) {}
  int64_t n;
  Wakeup wakeup;  // a wake-up sent before the waiter starts waiting stays here, so none is missed
  bool woken = false;
  std::list<std::shared_ptr<Waiter>>::iterator at;
};

// A waiter's place in the list for one wait. When the wait ends without the wake-up being received
// (the waiting coroutine was cancelled), a waiter still listed leaves the list, and one already
// woken hands its wake-up on, so that no free unit is left with its waiters asleep.
class semaphore::Registration {
 public:
  Registration(semaphore& s, std::shared_ptr<Waiter> w) : s_(s), w_(std::move(w)) {}
  ~Registration() {
    if (received_) return;
    std::lock_guard lock(s_.mu_);
    if (!w_->woken) {
      s_.waiters_.erase(w_->at);
    } else {
      s_.wake();
    }
  }
  void received() { received_ = true; }

 private:
  semaphore& s_;
  std::shared_ptr<Waiter> w_;
  bool received_ = false;
};

asio::awaitable<void> semaphore::take(int64_t n) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      int64_t k = std::min(n, max_);
      if (available_ >= k) {
        available_ -= k;
        co_return;
      }
      waiter = std::make_shared<Waiter>(executor, n);
      waiter->at = waiters_.insert(waiters_.end(), waiter);
    }
    Registration registration(*this, waiter);
    co_await waiter->wakeup.async_receive(asio::use_awaitable);
    registration.received();
  }
}

void semaphore::give(int64_t n) {
  std::lock_guard lock(mu_);
  available_ = std::min(max_, available_ + std::min(n, max_));
  wake();
}

void semaphore::setCapacity(int64_t capacity) {
  std::lock_guard lock(mu_);
  available_ = std::clamp<int64_t>(available_ + capacity - max_, 0, std::max<int64_t>(capacity, 0));
  max_ = capacity;
  wake();
}

void semaphore::wake() {
  int64_t budget = available_;
  for (auto it = waiters_.begin(); it != waiters_.end() && budget > 0;) {
    auto& w = *it;
    int64_t k = std::min(w->n, max_);
    if (k > budget) {
      ++it;
      continue;
    }
    budget -= k;
    w->woken = true;
    w->wakeup.try_send(boost::system::error_code());
    it = waiters_.erase(it);
  }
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
