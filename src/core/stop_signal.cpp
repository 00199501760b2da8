#include "core/stop_signal.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace pernu {

StopSignal::StopSignal(asio::any_io_executor executor) : closed_(std::move(executor), 1) {}

void StopSignal::request() {
  requested_.store(true);
  closed_.close();
}

asio::awaitable<void> StopSignal::wait() {
  if (requested()) co_return;
  co_await closed_.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> StopSignal::sleep(Duration d) {
  if (requested()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  // The two waits race as plain operations: every device service sleeps here between polls, and
  // racing them as coroutines would hold two more coroutine stacks per sleeper.
  auto group = asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       closed_.async_receive(asio::deferred));
  auto [order, timerError, closedError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 && !requested();
}

}  // namespace pernu
