/*
 * Gathers single-device reads into shared store calls. A reader queues a waiter, starts a run on
 * the blocking pool if fewer than kCalls are in progress, and sleeps on its own channel. A run
 * takes waiters from the front, makes one store call for them, fills in each answer and then
 * signals its channel. The queue and the run count change under one lock, so a run cannot end
 * while leaving a newly queued waiter that relied on it.
 */
#include "engine/pusher_reads.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <vector>

#include "core/offload.hpp"

namespace pernu {

struct pusherReads::Waiter {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Waiter(asio::any_io_executor ex, std::string id) : deviceID(std::move(id)), done(ex, 1) {}
  std::string deviceID;
  DeviceConfigTimeAndTags answer;  // written before done is sent
  Done done;                       // sent once the answer is in; kept if the reader has already gone
};

asio::awaitable<DeviceConfigTimeAndTags> pusherReads::read(std::string deviceID) {
  auto executor = co_await asio::this_coro::executor;
  // The reader's io_context must not run out of work while the answer is made elsewhere.
  auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto waiter = std::make_shared<Waiter>(executor, std::move(deviceID));
  bool startCall = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(waiter);
    if (calls_ < kCalls) {
      ++calls_;
      startCall = true;
    }
  }
  if (startCall) asio::post(blockingExecutor(), [self = shared_from_this()] { self->answerWaiting(); });
  co_await waiter->done.async_receive(asio::use_awaitable);
  co_return std::move(waiter->answer);
}

void pusherReads::answerWaiting() {
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> batch;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --calls_;
        return;
      }
      // With 300 waiting, a single run takes batches of 128, 128 and 44.
      size_t n = std::min(kBatch, waiting_.size());
      batch.assign(waiting_.begin(), waiting_.begin() + n);
      waiting_.erase(waiting_.begin(), waiting_.begin() + n);
    }
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const auto& w : batch) ids.push_back(w->deviceID);
    auto answers = store_->GetDeviceConfigTimesAndTags(ids, "polled");
    for (size_t i = 0; i < batch.size(); ++i) {
      // Answers are matched by position, so the store must return one per id, in the order asked.
      batch[i]->answer = std::move(answers[i]);
      batch[i]->done.try_send(boost::system::error_code());
    }
  }
}

}  // namespace pernu
