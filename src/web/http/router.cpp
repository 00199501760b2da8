/*
 * Dispatches a request to the first registered route that matches, so the order of registration
 * decides between overlapping patterns. serve() first turns away a path that is not in its clean
 * form, then splits it once and compares it with each route in turn. A match puts the path
 * variables and the route name into the request before the handler runs. The route list is read
 * without a lock, so register the routes before requests arrive.
 */
#include "web/http/router.hpp"

#include <memory>

#include "core/url_escape.hpp"

namespace pernu::web {

namespace {

// The segments of a rooted path, each without its slashes.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // The views point into the path, which must outlive them. "/a/b" gives "a" and "b", "/a/" gives
  // "a" and an empty segment, and "/" gives a single empty one.
  std::vector<std::string_view> out;
  size_t start = 1;  // paths are rooted
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool isVariable(const std::string& segment) {
  // A bare "{}" has no name to store a value under and is compared literally.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Only a read may be sent on to the cleaned path: a browser repeats any method after a 301, so a
// DELETE of ".../tags/.." would reach the tag's owner itself.
void redirectReads(const Request& req, Response& res, const std::string& target) {
  if (req.method == "GET" || req.method == "HEAD") return redirect(res, target);
  plainText(res, 400, "Bad Request: the path's clean form is " + target);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Works as a stack: ".." drops the segment before it, and at the root it drops nothing.
  // "/a/./b/../c/" becomes "/a/c/", while "/a/.." becomes "/".
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto s : kept) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // Segments are escaped one by one so that the slashes between them stay separators.
    out += pathEscape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

void Router::route(std::string pattern, std::string name, Handler handler) {
  addPattern(Kind::exact, std::move(pattern), "", std::move(name), std::move(handler));
}

void Router::routeWithQuery(std::string pattern, std::string parameter, std::string name, Handler handler) {
  addPattern(Kind::query, std::move(pattern), std::move(parameter), std::move(name), std::move(handler));
}

void Router::addPattern(Kind kind, std::string pattern, std::string parameter, std::string name, Handler handler) {
  auto segments = splitSegments(pattern);
  // The segments are views into pattern; the braces evaluate from left to right, so they are
  // copied to strings before pattern is moved.
  routes_.push_back({kind, {segments.begin(), segments.end()}, std::move(pattern), std::move(parameter), "",
                     std::move(name), std::move(handler)});
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.kind == Kind::prefix ? r.below : r.path);
  return out;
}

void Router::prefix(std::string path, std::string name, Handler handler) {
  // The added slash makes the prefix end at a segment: "/rest" takes "/rest/x" but not "/restore".
  std::string below = path.ends_with('/') ? path : path + "/";
  routes_.push_back({Kind::prefix, {}, std::move(path), "", std::move(below), std::move(name), std::move(handler)});
}

Router::PathShape Router::shapeOf(std::string_view path) {
  // The root's own slash does not count as trailing. "/a/b/" gives the segments "a" and "b" with
  // the flag set.
  bool trailingSlash = path.size() > 1 && path.back() == '/';
  if (trailingSlash) path.remove_suffix(1);
  return {splitSegments(path), trailingSlash};
}

Router::Match Router::match(const Route& route, const Request& req, const PathShape& shape,
                            std::map<std::string, std::string>& vars) {
  const std::string& path = req.path;
  if (route.kind == Kind::prefix) {
    return route.path == "/" || path == route.path || path.starts_with(route.below) ? Match::yes : Match::no;
  }
  // Without its parameter the route is passed over, so a later route may take the same path.
  // Register the query form before a plain route of that pattern, which would otherwise match
  // first.
  if (route.kind == Kind::query && !req.query(route.parameter)) return Match::no;

  // A trailing slash on one side only still matches, as a redirect to the route's form.
  bool patternSlash = route.path.size() > 1 && route.path.back() == '/';
  // A pattern "/a/" was split into "a" and an empty segment; the empty one is left out, as shapeOf
  // does for the request.
  size_t wanted = route.segments.size() - (patternSlash ? 1 : 0);
  if (shape.segments.size() != wanted) return Match::no;
  for (size_t i = 0; i < wanted; ++i) {
    const std::string& want = route.segments[i];
    if (!isVariable(want)) {
      if (want != shape.segments[i]) return Match::no;
    } else if (shape.segments[i].empty()) {
      return Match::no;
    } else {
      vars[want.substr(1, want.size() - 2)] = shape.segments[i];
    }
  }
  if (route.kind == Kind::query) vars[route.parameter] = *req.query(route.parameter);
  return patternSlash == shape.trailingSlash ? Match::yes : Match::otherSlash;
}

asio::awaitable<void> Router::serve(Request& req, Response& res) const {
  std::string query = req.rawQuery.empty() ? "" : "?" + req.rawQuery;
  std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    redirectReads(req, res, escapePath(clean) + query);
    co_return;
  }
  const PathShape shape = shapeOf(req.path);
  for (const auto& route : routes_) {
    // A fresh map for each route, since match() may store some variables before a later segment
    // fails.
    std::map<std::string, std::string> vars;
    Match m = match(route, req, shape, vars);
    if (m == Match::no) continue;
    // The search ends here, even if a later route has exactly this path.
    if (m == Match::otherSlash) {
      std::string other = req.path.ends_with('/') ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
      redirectReads(req, res, escapePath(other) + query);
      co_return;
    }
    for (auto& [k, v] : vars) req.vars[k] = std::move(v);
    // A route without a name leaves the request's earlier name in place.
    if (!route.name.empty()) req.routeName = route.name;
    co_await route.handler(req, res);
    co_return;
  }
  plainText(res, 404, "404 page not found");
}

Handler Router::handler() const {
  // The handler refers to this router, which must outlive it.
  return [this](Request& req, Response& res) { return serve(req, res); };
}

}  // namespace pernu::web
