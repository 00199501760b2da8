#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/offload.hpp"
#include "storage/db.hpp"

namespace pernu {

// `read`'s answer when the store can give it on this thread now, else none.
template <class Store, class F>
std::optional<std::invoke_result_t<F&>> answeredAtOnce(Store& store, F& read) {
  std::optional<std::invoke_result_t<F&>> answer;
  store.ReadAtOnce([&] { answer.emplace(read()); });
  return answer;
}

// A point read (one record or a short list): answered on this thread when the store can answer at
// once, sparing the two thread hand-offs of the blocking pool, else on the pool. `read` calls only
// reading operations of `store`; reads that walk the whole fleet stay on the pool (offload), so an
// I/O thread is never busy with them.
template <class Store, class F>
asio::awaitable<std::invoke_result_t<F&>> pointRead(std::shared_ptr<Store> store, F read) {
  if (auto answer = answeredAtOnce(*store, read)) co_return std::move(*answer);
  co_return co_await offload(std::move(read));
}

// The same, taking one of `poolTurns` (a semaphore: take(n) awaited, give(n)) before it waits on
// the pool, for reads that come in herds.
template <class Store, class F, class Turns>
asio::awaitable<std::invoke_result_t<F&>> pointRead(std::shared_ptr<Store> store, F read, Turns& poolTurns) {
  if (auto answer = answeredAtOnce(*store, read)) co_return std::move(*answer);
  co_await poolTurns.take(1);
  struct Turn {
    Turns& from;
    ~Turn() { from.give(1); }
  } turn{poolTurns};
  co_return co_await offload(std::move(read));
}

// One change that the store only has to queue: queued from this thread when the store takes it
// without waiting, else from the pool. `write` makes exactly one change and reads nothing.
template <class Store, class F>
asio::awaitable<void> queueWrite(std::shared_ptr<Store> store, F write) {
  if (store->WriteAtOnce(write)) co_return;
  auto waiting = [store, write = std::move(write)] { store->WriteWaiting(write); };
  co_await offload(std::move(waiting));
}

}  // namespace pernu
