#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "core/asio.hpp"

namespace pernu {

// The bounded pool that runs everything that blocks (store calls, bcrypt, file I/O of snapshots
// and backups, LDAP, SMTP), so that the I/O threads never do.
asio::any_io_executor blockingExecutor();

// The pool of credential checks (password hashes, directory binds, with the store reads they
// make): bounded apart from the blocking pool, so that a flood of logins or a slow directory
// server cannot take the store's threads, nor the store's work theirs.
asio::any_io_executor credentialExecutor();

// Waits for the blocking work still running, after which the pool takes no more. Call it once the
// I/O context has stopped and before it is destroyed: finished work hands its result to that
// context.
void finishBlockingWork();

namespace detail {

template <class F>
auto runOffloaded(std::shared_ptr<F> f) -> asio::awaitable<std::invoke_result_t<F&>> {
  co_return (*f)();
}

template <class F>
auto offloadShared(asio::any_io_executor pool, std::shared_ptr<F> f) -> asio::awaitable<std::invoke_result_t<F&>> {
  // The caller's io_context must not run out of work (and return from run()) while f runs
  // elsewhere: hold a tracked copy of its executor until the result is back.
  auto tracked = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  auto task = runOffloaded(std::move(f));
  // The work cannot be cut short, so the caller's cancellation is not passed on: handed to the
  // spawned coroutine, it makes the coroutine throw on the pool thread when it hands its result
  // back, which ends the process. A cancelled caller sees the cancellation at its next await.
  co_return co_await asio::co_spawn(pool, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace detail

// Runs f on the blocking pool and resumes the awaiting coroutine on its own executor with f's
// result (or exception).
//
// Name the callable before awaiting: with g++ 12 a lambda written inside a co_await expression
// (`co_await offload([s] {...})`) is destroyed twice when it captures anything with a destructor.
// Write `auto read = [s] {...}; co_await offload(std::move(read));` instead. The same holds for any
// temporary in the expression: await into a named variable first (`auto ex = co_await ...;`).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
  return detail::offloadShared(blockingExecutor(), std::make_shared<F>(std::move(f)));
}

// offload's counterpart for credential checks, on their own pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offloadCredentialCheck(F f) {
  return detail::offloadShared(credentialExecutor(), std::make_shared<F>(std::move(f)));
}

}  // namespace pernu
