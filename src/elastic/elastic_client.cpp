/*
 * Queues documents from several threads and sends them to Elasticsearch from one coroutine. add()
 * puts a document in a queue bounded by bytes, and serve() wakes on a timer or a signal, takes
 * batches and posts them. The queue, its byte count, the stop flag and the log times share one
 * mutex, which is not held while a request is awaited. Before that, the URL is split into base,
 * credentials and a displayable form, and prepare() checks the node and installs templates. Each
 * document ends up counted as indexed, failed or dropped.
 */
#include "elastic/elastic_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/digest.hpp"
#include "core/json_parse.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/url_escape.hpp"
#include "elastic/index_templates.hpp"
#include "metrics/catalogue.hpp"

namespace pernu {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kLogEvery = std::chrono::seconds(10);
constexpr auto kPrepareTimeout = std::chrono::seconds(30);

// Whether a bulk answer's "errors" member is true, read without building the answer's items; true
// when it cannot be read, so that the caller looks closer.
bool bulkReportsErrors(const std::string& answer) {
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(answer);
  bool errors = true;
  auto document = parser.iterate(padded);
  // Whatever goes wrong, from malformed text to a missing or non-boolean member, ends in true,
  // which costs only a full parse by the caller.
  if (document.error() || document["errors"].get_bool().get(errors)) return true;
  return errors;
}

// The "version" of the template a GET /_index_template/NAME answered with; 0 when it has none.
int installedVersion(const std::string& answer) {
  // Each level is checked before it is entered, so an answer of another shape gives 0, which
  // prepare() takes as older than a template with a positive version.
  auto parsed = parseJson(answer);
  if (!parsed || !parsed->is_object()) return 0;
  auto list = parsed->find("index_templates");
  if (list == parsed->end() || !list->is_array() || list->empty()) return 0;
  const auto& entry = list->front();
  if (!entry.is_object() || !entry.contains("index_template")) return 0;
  const auto& body = entry["index_template"];
  auto version = body.is_object() ? body.find("version") : body.end();
  return version != body.end() && version->is_number_integer() ? version->get<int>() : 0;
}

// The URL as logs may show it: a password in its user information masked.
std::string masked(const std::string& url) {
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  // The last @ of the authority ends the user information, so a password that contains an @ is
  // masked whole: bob:p@w@ becomes bob:xxxxx@.
  size_t at = url.rfind('@', authorityEnd);
  if (at == std::string::npos || at < hostStart) return url;
  size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// Called both with and without mu_ held, so it must not lock mu_ itself.
void countDocuments(const char* outcome, size_t n) {
  if (n) metrics::catalogue().elasticDocuments.with({outcome}).inc(double(n));
}

}  // namespace

Result<ElasticEndpoint> parseElasticUrl(const std::string& url) {
  size_t scheme = url.find("://");
  // The whole scheme is compared, case-sensitively, so "httpx" and "HTTP" are refused. The message
  // uses the masked URL to keep a password out of the logs.
  if (scheme == std::string::npos || (url.compare(0, scheme, "http") != 0 && url.compare(0, scheme, "https") != 0)) {
    return Error::make("unsupported URL " + quote(masked(url)) + ": http:// or https:// expected");
  }
  size_t hostStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  ElasticEndpoint e;
  size_t at = url.rfind('@', authorityEnd);
  std::string rest = url;
  if (at != std::string::npos && at >= hostStart) {
    std::string userinfo = url.substr(hostStart, at - hostStart);
    // Splitting at the first colon, before unescaping, lets a password hold plain colons and a
    // user name hold an escaped one (%3A). Without a colon the password is empty.
    size_t colon = userinfo.find(':');
    auto user = unescapePath(userinfo.substr(0, colon));
    auto password = unescapePath(colon == std::string::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !password) return Error::make("invalid escape in the user information of the URL");
    e.authorization = "Basic " + base64Encode(*user + ":" + *password);
    rest = url.substr(0, hostStart) + url.substr(at + 1);
  }
  e.shown = masked(url);
  // hostStart still fits rest, because only text after that position was cut out.
  if (rest.find_first_of("?#", hostStart) != std::string::npos) {
    return Error::make("unsupported URL " + quote(e.shown) + ": no query or fragment expected");
  }
  // Checking for a host before the slashes are stripped ensures that the loop below stops at the
  // host and never eats into "://".
  if (rest.size() == hostStart || rest[hostStart] == '/') return Error::make("no host in URL " + quote(e.shown));
  while (rest.ends_with("/")) rest.pop_back();
  // The base has no trailing slash, because request() appends paths that begin with one.
  e.base = rest;
  return e;
}

elasticClient::elasticClient(asio::any_io_executor executor, ElasticEndpoint endpoint, std::shared_ptr<httpClient> http,
                             Limits limits)
    : endpoint_(std::move(endpoint)), http_(std::move(http)), limits_(limits), wake_(executor, 1) {}

// Builds the part common to all requests; the path must start with a slash. Callers add the body
// and further headers.
HttpRequest elasticClient::request(std::string method, std::string path) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = endpoint_.base + path;
  if (!endpoint_.authorization.empty()) r.headers.emplace_back("Authorization", endpoint_.authorization);
  return r;
}

asio::awaitable<Result<std::string>> elasticClient::prepare() {
  // Keeps the client alive while the coroutine is suspended; the object must therefore be owned by
  // a shared_ptr.
  auto self = shared_from_this();
  auto root = co_await http_->Do(request("GET", "/"));
  if (!root) co_return root.error();
  auto info = parseJson(*root);
  const nlohmann::json* number = nullptr;
  if (info && info->is_object()) {
    auto version = info->find("version");
    if (version != info->end() && version->is_object()) {
      auto n = version->find("number");
      if (n != version->end() && n->is_string()) number = &*n;
    }
  }
  // A version number given as a string is what counts as Elasticsearch here. Failing this check
  // ends prepare() with an error, whereas template problems further down only log a warning.
  if (!number) co_return Error::make(endpoint_.shown + " does not answer as an Elasticsearch node");
  std::string version = number->get<std::string>();
  // Without the templates (a cluster older than composable templates, a user without the right to
  // manage them) the documents still go in, with the cluster's own mappings.
  auto warn = [](const IndexTemplate& t, const Error& e) {
    logLine("ElasticSearch: warning: the index template " + t.name + " could not be installed, its indices get the " +
            "cluster's own mappings: " + e.text());
  };
  for (const IndexTemplate& t : indexTemplates()) {
    auto installed = co_await http_->Do(request("GET", "/_index_template/" + t.name));
    // An equal or newer installed version is left alone, so a server with older templates does not
    // overwrite newer ones.
    if (installed && installedVersion(*installed) >= t.version) continue;
    // An error text starting with "404 " means the template is not there yet and falls through to
    // the PUT. Other errors skip just this template.
    if (!installed && !installed.error().text().starts_with("404 ")) {
      warn(t, installed.error());
      continue;
    }
    HttpRequest put = request("PUT", "/_index_template/" + t.name);
    put.body = t.body;
    auto made = co_await http_->Do(std::move(put));
    if (!made) {
      warn(t, made.error());
      continue;
    }
    logLine("ElasticSearch: installed the index template " + t.name);
  }
  co_return version;
}

void elasticClient::add(ElasticDocument document) {
  bool full = false;
  {
    std::lock_guard lock(mu_);
    // takeBatch() computes the size in the same way; the two must stay in step, or queuedBytes_
    // drifts away from the queue's real content.
    size_t size = document.body.size() + document.index.size() + document.id.size();
    if (queuedBytes_ + size > limits_.queuedBytes) {
      // Drops are counted each time, but logged at most once per kLogEvery.
      countDocuments("dropped", 1);
      auto now = Clock::now();
      if (now - lastDropLine_ >= kLogEvery) {
        lastDropLine_ = now;
        logLine("ElasticSearch: the queue is full, documents are dropped");
      }
      return;
    }
    queuedBytes_ += size;
    queue_.push_back(std::move(document));
    metrics::catalogue().elasticQueuedDocuments.get().set(double(queue_.size()));
    full = queuedBytes_ >= limits_.batchBytes;
  }
  // Sent after the lock is released, so that the woken coroutine does not run into it. The channel
  // holds one signal; if one is already waiting, this send fails harmlessly, as a single wake
  // empties the queue.
  if (full) wake_.try_send(boost::system::error_code());
}

// Only asks for the stop; serve() does the final flush. The flag is set before the signal,
// otherwise serve() could wake, still see false and wait out another interval.
void elasticClient::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.try_send(boost::system::error_code());
}

std::vector<ElasticDocument> elasticClient::takeBatch() {
  std::lock_guard lock(mu_);
  std::vector<ElasticDocument> batch;
  size_t bytes = 0;
  while (!queue_.empty()) {
    size_t size = queue_.front().body.size() + queue_.front().index.size() + queue_.front().id.size();
    // The first document is taken whatever its size, or one larger than batchBytes would block the
    // queue for good. With a limit of 5 MiB and documents of 3, 2 and 1 MiB, the first two go
    // together (5 > 5 is false) and the third waits.
    if (!batch.empty() && bytes + size > limits_.batchBytes) break;
    bytes += size;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  queuedBytes_ -= bytes;
  metrics::catalogue().elasticQueuedDocuments.get().set(double(queue_.size()));
  return batch;
}

asio::awaitable<void> elasticClient::serve() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    timer.expires_after(limits_.flushEvery);
    // Whichever finishes first cancels the other. as_tuple returns errors as values, so the
    // cancelled wait does not throw. A signal sent during a flush stays in the channel and ends
    // the next wait at once.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              wake_.async_receive(asio::as_tuple(asio::use_awaitable)));
    co_await flushQueued(false);
  }
  co_await flushQueued(true);
  std::lock_guard lock(mu_);
  // Cleared so that serve() can be run again after a stop.
  stopping_ = false;
}

// Batches go out one after another. In a normal flush a batch that does not reach the cluster is
// lost, and the loop goes on with the next.
asio::awaitable<void> elasticClient::flushQueued(bool last) {
  for (auto batch = takeBatch(); !batch.empty(); batch = takeBatch()) {
    bool reached = co_await send(std::move(batch));
    if (!reached && last) {
      // Stopping with the cluster unreachable: waiting for each remaining batch to time out would
      // hold the stop up; they are counted as failed instead.
      std::lock_guard lock(mu_);
      // The batch just tried was already counted by failed(); only what is still queued is added
      // here. Emptying the queue also ends the loop.
      countDocuments("failed", queue_.size());
      queue_.clear();
      queuedBytes_ = 0;
      metrics::catalogue().elasticQueuedDocuments.get().set(0);
    }
  }
}

asio::awaitable<bool> elasticClient::send(std::vector<ElasticDocument> batch) {
  // A lone document with an ID still goes through the bulk path, which is where the ID gets
  // written.
  if (batch.size() == 1 && batch.front().id.empty()) co_return co_await sendOne(std::move(batch.front()));
  co_return co_await sendBulk(std::move(batch));
}

// Locks mu_ itself, so callers must not hold it. Counting comes before the throttle, so failures
// that are not logged still show in the metrics.
void elasticClient::failed(const std::string& line, size_t documents) {
  countDocuments("failed", documents);
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (now - lastFailureLine_ < kLogEvery) return;
  lastFailureLine_ = now;
  logLine(line);
}

asio::awaitable<bool> elasticClient::sendOne(ElasticDocument document) {
  HttpRequest r = request("POST", "/" + document.index + "/_doc");
  r.body = std::move(document.body);
  auto answer = co_await http_->Do(std::move(r));
  if (!answer) {
    failed("ElasticSearch: " + answer.error().text(), 1);
    co_return false;
  }
  auto json = parseJson(*answer);
  std::string result;
  if (json && json->is_object() && json->contains("result") && (*json)["result"].is_string()) {
    result = (*json)["result"].get<std::string>();
  }
  if (result != "created") {
    failed("ElasticSearch result: " + result, 1);
    // True although the document failed: the node answered, so a final flush may carry on with
    // further batches.
    co_return true;
  }
  countDocuments("indexed", 1);
  co_return true;
}

asio::awaitable<bool> elasticClient::sendBulk(std::vector<ElasticDocument> batch) {
  std::string body;
  for (const ElasticDocument& d : batch) {
    // Each document takes two lines, the action and then the body, so a line break inside a body
    // would split it. The bulk format also needs the newline after the last line.
    body += "{\"index\":{\"_index\":";
    appendJsonString(body, d.index);
    if (!d.id.empty()) {
      body += ",\"_id\":";
      appendJsonString(body, d.id);
    }
    body += "}}\n";
    body += d.body;
    body += '\n';
  }
  HttpRequest r = request("POST", "/_bulk");
  r.headers.emplace_back("Content-Type", "application/x-ndjson");
  r.body = std::move(body);
  auto answer = co_await http_->Do(std::move(r));
  if (!answer) {
    failed("Elasticsearch request failed: " + answer.error().text(), batch.size());
    co_return false;
  }
  // Which operations failed: the answer lists one item per document, in order. It is read whole
  // (on this I/O thread) only when its "errors" member says some did.
  auto json = bulkReportsErrors(*answer) ? parseJson(*answer) : Result<nlohmann::json>(Error::make("no errors"));
  if (!json || !json->is_object() || !json->value("errors", false)) {
    countDocuments("indexed", batch.size());
    co_return true;
  }
  size_t refused = 0;
  std::string first;
  for (const auto& item : json->value("items", nlohmann::json::array())) {
    if (!item.is_object() || item.empty()) continue;
    // An item has one member named after its operation, as in {"index":{"error":...}}, so the
    // first value is the operation's result.
    const auto& op = item.begin().value();
    if (!op.is_object() || !op.contains("error")) continue;
    ++refused;
    if (first.empty()) {
      const auto& e = op["error"];
      first = e.is_object() ? e.value("type", "") + ": " + e.value("reason", "") : e.dump();
    }
  }
  // The minimum keeps the unsigned subtraction from wrapping if more errors than documents were
  // listed. With 3 of 10 refused, 7 count as indexed and 3 as failed.
  countDocuments("indexed", batch.size() - std::min(refused, batch.size()));
  if (refused) {
    failed("ElasticSearch result: " + std::to_string(refused) + " of " + std::to_string(batch.size()) +
               " documents refused, the first: " + first,
           refused);
  }
  co_return true;
}

// Blocks the calling thread until the check is over. The handler runs inside context.run(), so the
// locals it captures by reference are still alive. An exception from prepare() becomes a plain
// error instead of leaving this function.
Error prepareElastic(const ElasticEndpoint& endpoint) {
  asio::io_context context;
  auto client = std::make_shared<elasticClient>(context.get_executor(), endpoint,
                                                newServiceHTTPClient(kPrepareTimeout));
  Result<std::string> outcome = Error::make("not checked");
  asio::co_spawn(context, client->prepare(), [&](std::exception_ptr failure, Result<std::string> r) {
    outcome = failure ? Result<std::string>(Error::make("failed")) : std::move(r);
    context.stop();  // the connections left idle would keep it running
  });
  context.run();
  if (!outcome) return outcome.error();
  logLine("ElasticSearch " + *outcome + " at " + endpoint.shown);
  return Error();
}

}  // namespace pernu
