/*
 * Answers queries of the audit trail. The query parameters are checked and turned into an
 * AuditQuery, the store is read off the coroutine's thread, and the entries are written as a JSON
 * array.
 */
#include "web/audit/audit_route.hpp"

#include <algorithm>
#include <charconv>

#include "core/offload.hpp"
#include "core/shared_errors.hpp"

namespace pernu::web {

namespace {

constexpr size_t kMaxPage = 1000;

// The whole text must be digits of a positive int64_t: "12a" fails because parsing stops before
// its end, "0" by the range check, and a number too large through ec.
Result<int64_t> positiveNumber(const std::string& name, const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return Error::make(name + ": not a positive number");
  }
  return n;
}

// An empty parameter counts as absent and leaves the query's default in place.
Result<AuditQuery> queryOf(const Request& req) {
  AuditQuery q;
  // The pairs hold pointers into q, so writing through bound sets q.since or q.until.
  for (auto [name, bound] : {std::pair{"since", &q.since}, std::pair{"until", &q.until}}) {
    if (auto text = req.query(name); text && !text->empty()) {
      auto at = Time::parseRFC3339(*text);
      if (!at) return Error::make(std::string(name) + ": not an RFC 3339 time");
      *bound = at.value();
    }
  }
  q.actor = req.query("actor").value_or("");
  q.action = req.query("action").value_or("");
  q.target = req.query("target").value_or("");
  if (auto before = req.query("before"); before && !before->empty()) {
    auto n = positiveNumber("before", *before);
    if (!n) return n.error();
    q.before = n.value();
  }
  if (auto limit = req.query("limit"); limit && !limit->empty()) {
    auto n = positiveNumber("limit", *limit);
    if (!n) return n.error();
    // A limit of 5000 is cut to 1000 without an error.
    q.limit = std::min<size_t>(size_t(n.value()), kMaxPage);
  }
  return q;
}

}  // namespace

ServeFn auditRoute(std::shared_ptr<db> store) {
  return [store](Request& req) -> asio::awaitable<Result<JsonBody>> {
    // The method is checked before the role, so a non-administrator's POST gets the method error.
    if (req.method != "GET") co_return errors::noSuchMethod();
    if (!req.admin) co_return errors::forbidden();
    auto query = queryOf(req);
    if (!query) co_return Error::wrap(errors::badRequest(), query.error().text());
    auto read = [store, q = query.value()] { return store->ListAudit(q); };
    auto entries = co_await offload(std::move(read));
    if (!entries) co_return entries.error();
    // The body owns the entries, since it may be written after this coroutine has finished.
    co_return JsonBody([entries = std::move(entries).value()](JsonWriter& w) {
      w.beginArray();
      for (const auto& e : entries) writeJson(w, e);
      w.endArray();
    });
  };
}

}  // namespace pernu::web
