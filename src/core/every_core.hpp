#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace pernu {

// Runs work(i) for every i in [0, count), spread over one thread per core (the calling thread is
// one of them); returns when all are done.
template <class F>
void onEveryCore(size_t count, F work) {
  size_t workers = std::min<size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  auto run = [&](size_t first) {
    for (size_t i = first; i < count; i += workers) work(i);
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads) t.join();
}

}  // namespace pernu
