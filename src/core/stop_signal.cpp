#include "core/stop_signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pernu {

using namespace asio::experimental::awaitable_operators;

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
  auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         closed_.async_receive(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0 && !requested();
}

}  // namespace pernu
