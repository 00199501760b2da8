/*
 * Runs the polling loop of one device: wait, resolve its address, fetch four documents in one
 * DoAll, and hand each readable one to the hooks. A failed resolve or poll is reported through
 * failed(), which remembers the error in the loop's `last`; the next good poll clears it and tells
 * the hooks. A stop request ends both the wait and a poll under way.
 */
#include "engine/status_poller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "core/labeled_service.hpp"
#include "core/log.hpp"
#include "core/shared_errors.hpp"
#include "engine/config_text.hpp"
#include "engine/device_request.hpp"

namespace pernu {

using namespace asio::experimental::awaitable_operators;

namespace {

// Gives a value from 0 to limit - 1, as the distribution includes both ends: a limit of 10 gives 0
// to 9. A limit of zero or less returns early, because the range would be invalid.
Duration randomBelow(Duration limit) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  if (limit.count() <= 0) return Duration(0);
  return Duration(std::uniform_int_distribution<int64_t>(0, limit.count() - 1)(rng));
}

// The four documents of a poll, asked for together (one round trip) and read in this order.
Result<std::vector<HttpRequest>> statusRequests(const Device& device) {
  const std::string address = device.Address();
  std::vector<HttpRequest> requests;
  // getStatus picks the answers by index, so a change of order here must be made there too.
  for (const char* path : {"/rest/system/status", "/rest/system/connections", "/rest/system/version",
                           "/rest/system/config"}) {
    auto request = deviceHttpRequest("GET", address, device.APIKey, path, std::nullopt);
    if (!request) return request.error();
    requests.push_back(std::move(request).value());
  }
  return requests;
}

}  // namespace

asio::awaitable<void> statusPoller::serve() {
  // Starting with an error rather than none makes the first good poll take the clearing branch, so
  // the hooks hear that the device is up.
  Error last = errors::startingUp();
  Duration wait = randomBelow(checkInterval_);
  for (;;) {
    if (!co_await stop_.sleep(wait)) co_return;
    // Set before anything can fail, so that a failed poll also waits the full interval before the
    // next try.
    wait = checkInterval_;

    auto device = co_await addresser_->Resolve(deviceID_);
    if (!device) {
      co_await failed("resolve", device.error(), last);
      continue;
    }
    // stop() ends a poll in progress at once, not when its requests time out.
    auto poll = getStatus(std::move(device).value());
    // Whichever side finishes first cancels the other. Index 1 means the stop won, and the loop
    // leaves without reporting an error for the abandoned poll.
    auto outcome = co_await (std::move(poll) || stop_.wait());
    if (outcome.index() == 1) co_return;
    if (Error e = std::get<0>(outcome)) {
      co_await failed("getStatus", e, last);
      continue;
    }
    if (last) {
      logf("Error cleared for {} (prevously {})", deviceID_, last.text());
      co_await hooks_->error(deviceID_, Error());
      last = Error();
    }
  }
}

asio::awaitable<void> statusPoller::failed(const char* where, Error error, Error& last) {
  // Only the text is compared, so the same message coming from a different step is not logged
  // again.
  if (!last || last.text() != error.text()) logf("New error for {} (in {}): {}", deviceID_, where, error.text());
  co_await hooks_->error(deviceID_, error);
  last = error;
}

// g++ 12 wrongly reports this coroutine's frame as freed by a mismatched operator delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Error> statusPoller::getStatus(Device device) {
  auto requests = statusRequests(device);
  if (!requests) co_return requests.error();
  auto answers = co_await client_->DoAll(std::move(requests).value());

  auto status = readDeviceRecord<DeviceStatus>(answers[0]);
  // Without a readable status the whole poll fails, and the other three answers go unused even if
  // they arrived.
  if (!status) co_return status.error();
  co_await hooks_->status(deviceID_, *status);

  // The other three documents are best effort: a failure leaves what was stored before.
  if (auto connections = readDeviceRecord<DeviceConnections>(answers[1])) {
    co_await hooks_->connections(deviceID_, *connections);
  }
  if (auto version = readDeviceRecord<DeviceVersion>(answers[2])) {
    // The store hook passes on the record alone, so the device's ID has to be put into it here.
    version->Device = deviceID_;
    co_await hooks_->version(deviceID_, *version);
  }
  if (answers[3]) {
    if (auto text = configurationTextOfAnswer(*answers[3])) co_await hooks_->config(deviceID_, std::move(*text));
  }
  co_return Error();
}
#pragma GCC diagnostic pop

std::shared_ptr<Service> statusPollerFactory::NewService(const std::string& deviceID) const {
  // Pollers made here share one addresser, client and hook object, while each has its own stop
  // signal.
  return labeledService("statusPoller", std::make_shared<statusPoller>(deviceID, checkInterval_,
                                                                       addresser_, client_, hooks_));
}

}  // namespace pernu
