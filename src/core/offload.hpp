#pragma once

#include <type_traits>
#include <utility>

#include "core/asio.hpp"

namespace pernu {

// The bounded pool that runs everything that blocks (store calls, bcrypt, file I/O of snapshots
// and backups, LDAP, SMTP), so that the I/O threads never do.
asio::any_io_executor blockingExecutor();

// Runs f on the blocking pool and resumes the awaiting coroutine on its own executor with f's
// result (or exception). f is taken by value: it lives in the spawned task until it returns.
template <class F>
auto offload(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      blockingExecutor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace pernu
