#include "core/offload.hpp"

#include <boost/asio/thread_pool.hpp>

namespace pernu {

namespace {
// Enough for a burst of bcrypt checks and store calls without letting blocking work grow without
// bound; callers beyond it queue.
constexpr std::size_t kBlockingThreads = 16;

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}
}  // namespace

asio::any_io_executor blockingExecutor() { return blockingPool().get_executor(); }

void finishBlockingWork() { blockingPool().join(); }

}  // namespace pernu
