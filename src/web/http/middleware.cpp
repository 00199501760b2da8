/*
 * Each function wraps a handler in one that does its own step first and then awaits the inner
 * handler with the same request and response. Headers are set before that call, so an inner
 * handler that sets the same name replaces the value.
 */
#include "web/http/middleware.hpp"

#include <cstdlib>

#include "web/http/compression.hpp"

namespace pernu::web {

Handler delayed(Handler next, std::chrono::milliseconds delay) {
  return [next = std::move(next), delay](Request& req, Response& res) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delay);
    // Suspends only this request's coroutine; the thread goes on serving others.
    co_await timer.async_wait(asio::use_awaitable);
    co_await next(req, res);
  };
}

std::chrono::milliseconds apiLatencyFromEnvironment() {
  const char* text = std::getenv("DEBUG_API_LATENCY");
  if (!text || !*text) return {};
  char* end = nullptr;
  // Cleared first because strtoll reports overflow through errno but leaves it alone on success.
  // Trailing text also counts as unparsable, so "250ms" gives zero.
  errno = 0;
  long long ms = std::strtoll(text, &end, 10);
  if (*end || errno || ms <= 0) return {};
  return std::chrono::milliseconds(ms);
}

Handler secureHeaders(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.headers.set("X-Frame-Options", "sameorigin");
    res.headers.set("X-XSS-Protection", "1; mode=block");
    co_await next(req, res);
  };
}

Handler noCache(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    res.headers.set("Cache-Control", "no-store");
    co_await next(req, res);
  };
}

Handler withEtag(Handler next, std::string tag) {
  return
      [next = std::move(next), tag = std::move(tag)](Request& req, Response& res) -> asio::awaitable<void> {
        res.headers.set("ETag", tag);
        res.headers.set("Cache-Control", "public, max-age=600, must-revalidate");
        // The tag of either form of the answer (see compressAnswer).
        auto known = req.headers.get("If-None-Match");
        // An absent header is nullopt and equals neither tag. On a match the inner handler never
        // runs, and the 304 still carries the two headers set above.
        if (known == tag || known == gzipEtag(tag)) {
          res.status = 304;
          res.body.clear();
          co_return;
        }
        co_await next(req, res);
      };
}

}  // namespace pernu::web
