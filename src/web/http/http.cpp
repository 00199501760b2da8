/*
 * Implements the lookups on a request and the small builders that fill a response. Headers are a
 * plain list searched from the front, so duplicates are kept and the earliest one answers. Query
 * parameters and cookies are parsed from the raw text at each call, with no cache to keep in step
 * when a field changes.
 */
#include "web/http/http.hpp"

#include <strings.h>

#include <boost/beast/http/status.hpp>

#include "core/utf8.hpp"

namespace pernu::web {

// The sizes are compared first because a view need not end in a null byte; strncasecmp then stays
// within both.
static bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

// The new field goes to the end of the list, not to the place of the one it replaces.
void Headers::set(std::string name, std::string value) {
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Request::var(const std::string& name) const {
  auto found = vars.find(name);
  return found == vars.end() ? "" : found->second;
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A key or value that cannot be unescaped is passed over, so a later pair of the same name may
    // still answer. A bare "tags" without "=" counts as present with an empty value.
    if (!key || *key != name) continue;
    auto value = unescapeQuery(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // A request may carry several Cookie fields; they are searched in order and the first match
  // wins. From `a=1; b="2"`, b gives 2 without its quotes, and no other decoding is done.
  for (const auto& [k, header] : headers.all()) {
    if (!sameName(k, "Cookie")) continue;
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void plainText(Response& res, unsigned status, std::string_view text) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from treating the text, which may echo input, as another type.
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

void redirect(Response& res, const std::string& location) {
  res.status = 301;
  res.headers.set("Location", location);
  res.body.clear();
}


std::string httpTime(std::time_t t) {
  // Every answer carries the time now: each thread formats it once a second.
  thread_local std::time_t lastTime = -1;
  // One time is kept per thread, so no lock is needed; a call for a different second replaces it.
  thread_local std::string lastText;
  if (t == lastTime) return lastText;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  lastTime = t;
  lastText = buf;
  return lastText;
}

std::string_view statusText(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::status(status));
  return {reason.data(), reason.size()};
}

std::string clientHost(const std::string& remoteAddress) {
  if (remoteAddress.starts_with('[')) {
    auto end = remoteAddress.find(']');
    return end == std::string::npos ? remoteAddress : remoteAddress.substr(1, end - 1);
  }
  // The port follows the last colon; an address without a colon is returned whole, as is one with
  // an unclosed bracket.
  auto colon = remoteAddress.rfind(':');
  return colon == std::string::npos ? remoteAddress : remoteAddress.substr(0, colon);
}

}  // namespace pernu::web
