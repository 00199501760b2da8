#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace pernu {

// Runs work(state, i) for every i in [0, count), spread over one thread per core (the calling
// thread is one of them), each thread taking the next i whenever it is free; returns when all are
// done. Each thread makes one State and hands it to all its calls: a buffer or parser that is then
// reused from one piece of work to the next.
template <class State, class F>
void onEveryCoreWith(size_t count, F work) {
  size_t workers = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  auto run = [&] {
    State state;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(state, i);
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
}

// The same without state: work(i).
template <class F>
void onEveryCore(size_t count, F work) {
  struct None {};
  onEveryCoreWith<None>(count, [&](None&, size_t i) { work(i); });
}

}  // namespace pernu
