#include "core/offload.hpp"

#include <boost/asio/thread_pool.hpp>

namespace pernu {

namespace {
// Enough for a burst of store calls without letting blocking work grow without bound; callers
// beyond it queue.
constexpr std::size_t kBlockingThreads = 16;
// Password hashes and directory binds: a few at once, however many logins arrive.
constexpr std::size_t kCredentialThreads = 4;

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(kBlockingThreads);
  return pool;
}

asio::thread_pool& credentialPool() {
  static asio::thread_pool pool(kCredentialThreads);
  return pool;
}
}  // namespace

asio::any_io_executor blockingExecutor() { return blockingPool().get_executor(); }

asio::any_io_executor credentialExecutor() { return credentialPool().get_executor(); }

void finishBlockingWork() {
  credentialPool().join();
  blockingPool().join();
}

}  // namespace pernu
