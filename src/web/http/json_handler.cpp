/*
 * Adapts functions that return a JSON body or an error into HTTP handlers. The wrapper awaits the
 * function, maps a shared error to its status or renders the body into the response, and a local
 * object records the metrics as the coroutine ends. Bodies are functions that write themselves, so
 * rendering waits until the status is settled.
 */
#include "web/http/json_handler.hpp"

#include <chrono>

#include "core/shared_errors.hpp"
#include "metrics/catalogue.hpp"

namespace pernu::web {

namespace {

// The method as a metric label: the client chooses it, so anything but a standard method counts
// under one value.
std::string methodLabel(const std::string& method) {
  for (const char* known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}) {
    if (method == known) return method;
  }
  return "other";
}

constexpr const char* kIndent = "    ";

}  // namespace

std::string renderJson(const JsonBody& body) {
  std::string out;
  JsonWriter writer(out, kIndent);
  if (body) {
    body(writer);
  } else {
    writer.null();
  }
  return out;
}

// Copies of the returned body share the one string through the pointer.
JsonBody jsonRendered(std::shared_ptr<const std::string> text) {
  return [text = std::move(text)](JsonWriter& w) { w.rendered(*text); };
}

Handler json(ServeFn fn) {
  return [fn = std::move(fn)](Request& req, Response& res) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    std::string service = req.routeName, method = methodLabel(req.method);
    // Counted once, on every way out, with the final status.
    struct Count {
      // These refer to locals declared before count, which are therefore destroyed after it; res
      // is read in the destructor, so the status is the one set last.
      const std::string &service, &method;
      const Response& res;
      std::chrono::steady_clock::time_point start;
      ~Count() {
        std::vector<std::string> labels{service, method, std::to_string(res.status)};
        const auto& m = metrics::catalogue();
        m.apiRequests.with(labels).inc();
        m.apiRequestDuration.with(labels).observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    } count{service, method, res, start};

    res.status = 200;
    Result<JsonBody> result = co_await fn(req);
    if (!result) {
      const Error& e = result.error();
      if (e.is(errors::noSuchMethod())) {
        plainText(res, 405, e.text());
      } else if (e.is(errors::badRequest())) {
        plainText(res, 400, e.text());
      } else if (e.is(errors::forbidden())) {
        plainText(res, 403, e.text());
      } else if (e.is(errors::notFound())) {
        plainText(res, 404, e.text());
      } else if (e.is(errors::conflict())) {
        plainText(res, 409, e.text());
      } else {
        // An error that matches none of the shared ones ends here.
        plainText(res, 500, e.text());
      }
      co_return;
    }
    JsonBody& body = result.value();
    // Only a GET goes on with an empty body, which renders as null; a DELETE without a result
    // answers 204.
    if (!body && req.method != "GET") {
      res.status = 204;
      res.body.clear();
      co_return;
    }
    // Rendered into a local first, so that a writer that throws leaves no partial text in res.
    std::string out = renderJson(body);
    out += '\n';
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.body = std::move(out);
  };
}

}  // namespace pernu::web
