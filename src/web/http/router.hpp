#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/http/http.hpp"

namespace pernu::web {

// Tries its routes in the order added; the first whose path matches wins (routes do not restrict
// methods). A `{name}` segment matches one or more characters other than "/", against the decoded
// path. A request whose path is not clean (doubled slashes, "." or "..") is redirected (301) to
// the clean path, and one that differs from an exact route only by a trailing slash to the route's
// own form. Nothing matched: 404 "404 page not found".
class Router {
 public:
  // The path exactly, variables allowed.
  void route(std::string pattern, std::string name, Handler handler);
  // The path exactly, and only when the query has the parameter (any value, also empty); the
  // parameter's value becomes the variable of the same name.
  void routeWithQuery(std::string pattern, std::string parameter, std::string name, Handler handler);
  // The path and everything below it.
  void prefix(std::string path, std::string name, Handler handler);

  asio::awaitable<void> serve(Request& req, Response& res) const;
  Handler handler() const;
  // Every route's pattern as written, in the order added (a prefix route's path ends in "/").
  std::vector<std::string> patterns() const;

 private:
  enum class Kind { exact, query, prefix };
  struct Route {
    Kind kind;
    std::vector<std::string> segments;  // of the pattern; "{x}" for a variable
    std::string path;                   // of a prefix route, and the pattern as written
    std::string parameter;              // of a query route
    std::string below;                  // of a prefix route: its path ending in "/"
    std::string name;
    Handler handler;
  };
  void addPattern(Kind kind, std::string pattern, std::string parameter, std::string name, Handler handler);
  // A request path split once for all routes: its segments without a trailing slash.
  struct PathShape {
    std::vector<std::string_view> segments;
    bool trailingSlash = false;
  };
  static PathShape shapeOf(std::string_view path);
  enum class Match { no, yes, otherSlash };
  static Match match(const Route& route, const Request& req, const PathShape& shape,
                     std::map<std::string, std::string>& vars);

  std::vector<Route> routes_;
};

// The clean form of a path as the router redirects to it: rooted, no empty, "." or ".." segments,
// a trailing slash kept.
std::string cleanPath(std::string_view path);
// A decoded path written back for a Location header.
std::string escapePath(std::string_view path);

}  // namespace pernu::web
