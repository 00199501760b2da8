/*
 * Finds an address for a device in two layers. The outer one answers from its cache or lets a
 * single caller per device go on to the inner one, which reads the store and, for a record without
 * an address, asks the discovery servers in turn. The answer travels back as a device record with
 * the address filled in, and the outer layer keeps it or the failure. Forget goes through both
 * layers, since each keeps something of its own. Each layer has its own mutex, released before
 * anything is awaited.
 */
#include "engine/addresser.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <cctype>

#include "core/json_parse.hpp"
#include "core/shared_errors.hpp"
#include "metrics/catalogue.hpp"
#include "storage/at_once.hpp"

namespace pernu {
namespace {

void countDiscovery(const char* result) { metrics::catalogue().discoveryRequests.with({result}).inc(); }

// The host of a "scheme://host:port..." address whose scheme is tcp or kcp; empty otherwise.
std::string usableHost(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme(address.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "tcp" && scheme != "kcp") return "";
  std::string_view rest = address.substr(sep + 3);
  std::string_view hostPort = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information; the last '@' counts, as the host follows it.
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string_view host;
  if (hostPort.starts_with("[")) {
    auto close = hostPort.find(']');
    // A port is required after the bracket. The position may equal the size, where substr gives an
    // empty view instead of throwing. For "[::1]:22000" the bracket closes at 4 and the host is
    // "::1".
    if (close == std::string_view::npos || hostPort.substr(close + 1, 1) != ":") return "";
    host = hostPort.substr(1, close - 1);
  } else {
    auto colon = hostPort.find(':');
    // A second colon outside brackets would leave unclear where the host ends, so such an address
    // is rejected.
    if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos) return "";
    host = hostPort.substr(0, colon);
  }
  return std::string(host);
}

}  // namespace

Result<std::vector<std::string>> discoveredHosts(const std::string& body, bool& noAddresses) {
  noAddresses = false;
  auto json = parseJson(body);
  if (!json) return json.error();
  if (!json->is_object()) return Error::make("json: cannot unmarshal " + std::string(jsonTypeName(*json)) +
                                             " into a discovery answer");
  const nlohmann::json* addresses = nullptr;
  for (const auto& [key, value] : json->items()) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The exact name wins wherever it comes; otherwise the first spelling that differs only in
    // case is used.
    if (key == "addresses" || (!addresses && lower == "addresses")) addresses = &value;
  }
  std::vector<std::string> hosts;
  // Set only when the answer lists nothing. A list whose addresses are all unusable also gives no
  // hosts, but leaves noAddresses false and is counted as a success.
  if (!addresses || addresses->is_null() || (addresses->is_array() && addresses->empty())) {
    noAddresses = true;
    return hosts;
  }
  if (!addresses->is_array()) return Error::make("json: cannot unmarshal addresses of a discovery answer");
  for (const auto& a : *addresses) {
    if (!a.is_string()) return Error::make("json: cannot unmarshal an address of a discovery answer");
    std::string host = usableHost(a.get<std::string>());
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  // Text order, so the first host does not depend on the order of the answer. Duplicates stay.
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

// Every lookup that returns counts one result: error, unmarshal, noAddresses or success. A server
// that knows no address is not a failure here; the caller gets an empty list.
asio::awaitable<Result<std::vector<std::string>>> discovery::lookupIP(std::string deviceID) {
  HttpRequest request;
  request.url = server_ + "?device=" + deviceID;
  auto body = co_await client_->Do(std::move(request));
  if (!body) {
    countDiscovery("error");
    co_return Error::wrap(body.error(), "discovery lookup");
  }
  bool noAddresses = false;
  auto hosts = discoveredHosts(*body, noAddresses);
  if (!hosts) {
    countDiscovery("unmarshal");
    co_return Error::wrap(hosts.error(), "discovery lookup: unmarshal");
  }
  countDiscovery(noAddresses ? "noAddresses" : "success");
  co_return hosts;
}

// The record is read from the store on every call, so only the discovered host can be old, never
// the rest of the record. An address in the record wins over discovery.
asio::awaitable<Result<Device>> dbAddresser::Resolve(std::string deviceID) {
  auto read = [store = store_, deviceID] { return store->GetDevice(deviceID); };
  auto device = co_await pointRead(store_, std::move(read));
  if (!device) co_return Error::wrap(device.error(), "resolving address");
  if (!device->APIAddress.empty()) co_return device;
  {
    std::lock_guard lock(mu_);
    // An expired host is not erased, just passed over until a new lookup overwrites it.
    if (auto it = resolved_.find(deviceID); it != resolved_.end() && now_() - it->second.when < keepFor_) {
      device->APIAddress = it->second.host;
      co_return device;
    }
  }
  for (auto& disco : discos_) {
    auto hosts = co_await disco.lookupIP(deviceID);
    // A server that fails or knows nothing only hands over to the next; its error is not passed
    // on.
    if (!hosts || hosts->empty()) continue;
    std::lock_guard lock(mu_);
    resolved_[deviceID] = Found{hosts->front(), now_()};
    device->APIAddress = hosts->front();
    co_return device;
  }
  co_return Error::wrap(errors::noDiscoveryResults(), "resolving address");
}

void dbAddresser::Forget(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  resolved_.erase(deviceID);
}

struct cachedAddresser::Waiters {
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::vector<std::shared_ptr<Wakeup>> list;
};

// The first caller to find no fresh entry marks it in flight and resolves; later ones wait, then
// start over from the look-up.
asio::awaitable<Result<Device>> cachedAddresser::Resolve(std::string deviceID) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiters::Wakeup> wait;
    {
      std::lock_guard lock(mu_);
      // Creates an empty entry for an unknown device; its has is false, so neither check below
      // answers from it.
      Entry& e = results_[deviceID];
      auto age = now_() - e.when;
      if (e.has && e.error && age < negCacheTime_) co_return e.error;
      if (e.has && !e.error && age < cacheTime_) co_return e.device;
      if (!e.inFlight) {
        e.inFlight = std::make_shared<Waiters>();
      } else {
        // Room for one message, so a wake-up sent before the waiter begins to receive is held for
        // it, not lost.
        wait = std::make_shared<Waiters::Wakeup>(executor, 1);
        e.inFlight->list.push_back(wait);
      }
    }
    if (wait) {
      co_await wait->async_receive(asio::use_awaitable);
      continue;  // the fresh entry answers now
    }
    Result<Device> result = Error::make("resolution did not finish");
    // finish has to run on both ways out: with inFlight left set, the waiters and all later
    // callers would wait forever.
    try {
      result = co_await next_->Resolve(deviceID);
    } catch (...) {
      finish(deviceID, result);  // let waiters try again themselves
      throw;
    }
    finish(deviceID, result);
    co_return result;
  }
}

void cachedAddresser::Known(const Device& device) {
  if (device.APIAddress.empty()) return;
  std::lock_guard lock(mu_);
  Entry& e = results_[device.DeviceID];
  // A failure still within negCacheTime_ counts as fresh too and is not replaced.
  if (e.inFlight || (e.has && now_() - e.when < (e.error ? negCacheTime_ : cacheTime_))) return;
  e.has = true;
  e.error = Error();
  e.device = device;
  e.when = now_();
}

void cachedAddresser::Forget(const std::string& deviceID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = results_.find(deviceID); it != results_.end()) {
      // An entry in flight holds the list of waiters, so it is marked instead of erased.
      if (it->second.inFlight) it->second.forgotten = true;
      else results_.erase(it);
    }
  }
  // Called after the lock is released, so the two layers' mutexes are never held together.
  next_->Forget(deviceID);
}

void cachedAddresser::finish(const std::string& deviceID, const Result<Device>& result) {
  std::lock_guard lock(mu_);
  Entry& e = results_[deviceID];
  // After a Forget the entry stays unusable: the resolving caller still returns its result, but
  // the woken waiters find nothing fresh and one of them resolves again.
  e.has = !e.forgotten;
  e.forgotten = false;
  e.error = result.error();
  e.device = result.ok() ? result.value() : Device{};
  e.when = now_();
  if (e.inFlight) {
    // Each waiter has its own channel and gets one message, so sending never has to wait, even
    // under the lock.
    for (auto& w : e.inFlight->list) w->try_send(boost::system::error_code());
    e.inFlight.reset();
  }
}

std::shared_ptr<addresser> setupAddresser(std::shared_ptr<db> store, std::shared_ptr<httpClient> client,
                                          const std::vector<std::string>& discoveryServers) {
  std::vector<discovery> discos;
  for (const auto& server : discoveryServers) discos.emplace_back(server, client);
  // A discovered host is stamped before the cached result that carries it, and the dbAddresser
  // keeps it for the same 15 minutes by default. It has therefore expired when the cached result
  // does, and the servers are asked again.
  return std::make_shared<cachedAddresser>(std::make_shared<dbAddresser>(std::move(store), std::move(discos)),
                                           std::chrono::minutes(15), std::chrono::minutes(5));
}

}  // namespace pernu
