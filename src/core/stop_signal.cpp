#include "core/stop_signal.hpp"

#include <algorithm>

namespace pernu {

using Clock = std::chrono::steady_clock;

StopSignal::Listener::Listener(StopSignal* signal, std::function<void()> onStop)
    : signal_(signal), onStop_(std::move(onStop)) {
  if (signal_) signal_->add(this);
}

StopSignal::Listener::Listener(StopSignal* signal, std::function<void()> onStop, AddedLater)
    : signal_(signal), onStop_(std::move(onStop)) {}

StopSignal::Listener::~Listener() {
  if (signal_) signal_->remove(this);
}

void StopSignal::add(Listener* listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(listener);
  if (requested_) listener->onStop_();
}

void StopSignal::remove(Listener* listener) {
  std::lock_guard lock(mu_);
  auto found = std::find(listeners_.begin(), listeners_.end(), listener);
  if (found != listeners_.end()) listeners_.erase(found);
}

void StopSignal::request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  for (Listener* listener : listeners_) listener->onStop_();
}

asio::awaitable<void> StopSignal::wait() { co_await sleepUntil(Clock::time_point::max()); }

// Not a coroutine itself: every per-device service sleeps here, on one frame rather than two.
asio::awaitable<bool> StopSignal::sleep(Duration d) { return sleepUntil(Clock::now() + d); }

asio::awaitable<bool> StopSignal::sleepUntil(Clock::time_point at) {
  if (requested()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  // request() cancels the timer under the lock; the wait is started under it too, so the two never
  // touch the timer at once and a request just before the wait started is not missed.
  Listener listener(this, [&timer] { timer.cancel(); }, Listener::AddedLater{});
  auto start = [this, &timer, &listener](auto handler) {
    // Once the wait is started, the coroutine may resume on another thread (it then blocks on the
    // lock before it leaves): only copies on this stack are used after.
    StopSignal* self = this;
    Listener* registered = &listener;
    std::lock_guard lock(self->mu_);
    if (self->requested_) timer.expires_at(Clock::time_point::min());
    timer.async_wait(std::move(handler));
    self->listeners_.push_back(registered);
  };
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(boost::system::error_code)>(start, asio::as_tuple(asio::use_awaitable));
  co_return !ec && !requested();
}

}  // namespace pernu
