#include "core/offload.hpp"

#include <boost/asio/thread_pool.hpp>

namespace pernu {

namespace {
// Enough for a burst of bcrypt checks and store calls without letting blocking work grow without
// bound; callers beyond it queue.
constexpr std::size_t kBlockingThreads = 16;
}  // namespace

asio::any_io_executor blockingExecutor() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool.get_executor();
}

}  // namespace pernu
