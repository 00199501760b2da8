#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/asio.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/service.hpp"
#include "elastic/documents.hpp"
#include "engine/http_client.hpp"

namespace pernu {

// Where the documents go: the node's URL without its user information, the Authorization header
// that user information makes (basic authentication), and the URL as it may be shown (no password).
struct ElasticEndpoint {
  std::string base;
  std::string authorization;
  std::string shown;
};
Result<ElasticEndpoint> parseElasticUrl(const std::string& url);

// The Elasticsearch client the export shares: documents from every device are queued and sent
// together, as bulk requests, every second or as soon as a batch is full; a lone document without
// an ID goes on its own to its index. Adding never waits: with the queue at its limit (a cluster
// down or too slow) further documents are dropped and counted. Failures are logged, at most one
// line per kind every ten seconds, and counted; nothing is retried.
class elasticClient : public Service, public std::enable_shared_from_this<elasticClient> {
 public:
  struct Limits {
    size_t batchBytes = size_t(5) << 20;    // what one bulk request carries at most
    size_t queuedBytes = size_t(64) << 20;  // what waits at most; more is dropped
    Duration flushEvery = std::chrono::seconds(1);
  };

  elasticClient(asio::any_io_executor executor, ElasticEndpoint endpoint, std::shared_ptr<httpClient> http,
                Limits limits);
  elasticClient(asio::any_io_executor executor, ElasticEndpoint endpoint, std::shared_ptr<httpClient> http)
      : elasticClient(std::move(executor), std::move(endpoint), std::move(http), Limits()) {}

  // Checks that the node answers as Elasticsearch and installs the index templates it lacks.
  // Returns the node's version.
  asio::awaitable<Result<std::string>> prepare();

  // Queues the document; thread-safe, never waits.
  void add(ElasticDocument document);

  asio::awaitable<void> serve() override;
  void stop() override;
  std::string name() const override { return "elastic"; }

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Takes up to one batch from the queue.
  std::vector<ElasticDocument> takeBatch();
  // Sends what is queued, batch by batch; the last flush (at stop) gives up at the first batch that
  // does not reach the cluster.
  asio::awaitable<void> flushQueued(bool last);
  // Whether the request reached the cluster (it may still have refused documents).
  asio::awaitable<bool> send(std::vector<ElasticDocument> batch);
  asio::awaitable<bool> sendOne(ElasticDocument document);
  asio::awaitable<bool> sendBulk(std::vector<ElasticDocument> batch);
  void failed(const std::string& line, size_t documents);
  HttpRequest request(std::string method, std::string path) const;

  ElasticEndpoint endpoint_;
  std::shared_ptr<httpClient> http_;
  Limits limits_;
  Wake wake_;

  std::mutex mu_;
  std::deque<ElasticDocument> queue_;  // under mu_
  size_t queuedBytes_ = 0;             // under mu_
  bool stopping_ = false;              // under mu_
  std::chrono::steady_clock::time_point lastFailureLine_, lastDropLine_;  // under mu_
};

// Checks the node and installs the templates before the server starts, on an I/O context of its
// own: an error when the node cannot be used. Logs the node's version.
Error prepareElastic(const ElasticEndpoint& endpoint);

}  // namespace pernu
