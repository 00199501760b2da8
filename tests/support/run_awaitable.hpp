#pragma once

#include <exception>
#include <optional>

#include "core/asio.hpp"

namespace pernu::testing {

// Runs one coroutine to its end on a fresh io_context and returns its result (or throws its fault).
template <class T>
T runAwaitable(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr fault;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    fault = e;
    if (!e) out = std::move(value);
  });
  ctx.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

inline void runAwaitable(asio::awaitable<void> task) {
  asio::io_context ctx;
  std::exception_ptr fault;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { fault = e; });
  ctx.run();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace pernu::testing
