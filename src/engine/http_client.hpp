#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"
#include "core/stop_signal.hpp"

namespace pernu {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://, host, port, path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // When set, the request is given up at once when stop is requested: it fails, and counts in no
  // metric. The signal must outlive the request.
  StopSignal* stop = nullptr;
};

// Sends one request and gets the whole response body back. A status of 300 or more is an error
// whose text is the status line, such as "404 Not Found". A body goes as application/json unless
// the request's headers name another Content-Type.
class httpClient {
 public:
  virtual ~httpClient() = default;
  virtual asio::awaitable<Result<std::string>> Do(HttpRequest request) = 0;
  // Several requests to one peer, each with the result Do would give. The device clients write
  // them together on one connection and read the answers in order (HTTP/1.1 pipelining), sparing a
  // round trip per request; this default sends them one after another.
  virtual asio::awaitable<std::vector<Result<std::string>>> DoAll(std::vector<HttpRequest> requests);
};

// The TLS sessions to resume, by peer (scheme, host and port): the latest resumable one of each.
// Clients that talk to the same peers share one, so that their connections to a peer share one
// session and the peer's certificate it holds.
class TlsSessions;
std::shared_ptr<TlsSessions> newTlsSessions();

// The client of one kind of request: HTTPS without certificate checks, no proxy, redirects
// followed, keep-alive connections reused per host, a total time limit per request (including its
// redirects and reading the body), and the worker, dial, byte and connection metrics. New
// connections resume the TLS session kept in `sessions` (a cache of its own when null).
// At most `maxHandshakes` TLS handshakes go on at once: a fleet starting up opens a connection to
// every device at once, and each handshake holds some 40 KiB of buffers and keys until it is done
// (with 10,000 devices that burst took 100 MB). Connecting is not limited: a device that is down
// would hold a place until the time limit. The wait for a place does not count against the
// request's time limit, which bounds the device's part.
constexpr int64_t kDefaultMaxHandshakes = 256;  // keeps even a slow network busy
std::shared_ptr<httpClient> newReadallHTTPClient(Duration timeout,
                                                 std::shared_ptr<TlsSessions> sessions = nullptr,
                                                 int64_t maxHandshakes = kDefaultMaxHandshakes);

// The same client for a service rather than a device (Elasticsearch, webhooks): HTTPS
// certificates are checked against the system's trust store and the URL's host, and its requests
// are counted in no worker metric (the devices' requests are). With Redirects::refuse a redirect
// is answered as the error its status line gives.
enum class Redirects { follow, refuse };
std::shared_ptr<httpClient> newServiceHTTPClient(Duration timeout, Redirects redirects = Redirects::follow);

class semaphore;

// Holds one unit of the semaphore from before the request is sent until its body has been read; one
// unit too for the requests of a DoAll, which go together on one connection.
std::shared_ptr<httpClient> newLimitedHTTPClient(semaphore& limit, std::shared_ptr<httpClient> client);

}  // namespace pernu
