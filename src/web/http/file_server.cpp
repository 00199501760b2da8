/*
 * Turns a request path into an asset, a redirect or a 404. The handler first settles the form of
 * the URL, so that directories end in a slash and files do not, and then passes the asset to
 * serveContent, which handles the conditional request, the content type and the range in that
 * order. Assets are loaded whole before anything is answered, so a 304 or a partial answer costs a
 * full read too.
 */
#include "web/http/file_server.hpp"

#include <ctime>

#include "core/offload.hpp"
#include "web/http/content_type.hpp"
#include "web/http/router.hpp"

namespace pernu::web {

namespace {

std::optional<std::time_t> parseHttpTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops at the first character it cannot use, so anything left over makes the date
  // invalid. timegm then reads the fields as UTC, where mktime would apply the local time zone.
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A relative redirect that keeps the query, as browsers resolve it against the request's URL.
void localRedirect(Response& res, const Request& req, const std::string& to) {
  // Targets are relative, so they stay correct when the console is reached under a path prefix.
  redirect(res, req.rawQuery.empty() ? to : to + "?" + req.rawQuery);
}

void serveContent(const Request& req, Response& res, const std::string& name, const Asset& asset) {
  if (asset.modified > 0) {
    res.headers.set("Last-Modified", httpTime(asset.modified));
    if (req.method == "GET" || req.method == "HEAD") {
      auto since = parseHttpTime(req.headers.value("If-Modified-Since"));
      if (since && asset.modified <= *since) {
        res.status = 304;
        res.headers.erase("Content-Type");
        res.body.clear();
        return;
      }
    }
  }
  std::string type = contentTypeByExtension(name);
  res.headers.set("Content-Type", type.empty() ? sniffContentType(asset.content) : type);
  res.headers.set("Accept-Ranges", "bytes");
  const std::string& body = asset.content;
  std::string range = req.headers.value("Range");
  if (range.starts_with("bytes=")) {
    // One range "first-last", "first-" or "-suffix"; it must start at byte 0.
    std::string ranges = range.substr(6);
    size_t dash = ranges.find('-');
    auto number = [](const std::string& t) -> std::optional<uint64_t> {
      // Eighteen digits at most always fit in 64 bits, so stoull cannot throw here.
      if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      return std::stoull(t);
    };
    uint64_t size = body.size();
    std::optional<uint64_t> first, last;
    // A list of ranges leaves both numbers empty and gets a 416, as does a bare "-".
    if (dash != std::string::npos && ranges.find(',') == std::string::npos) {
      first = number(ranges.substr(0, dash));
      last = number(ranges.substr(dash + 1));
    }
    if (!first && !last) {
      plainText(res, 416, "invalid range");
      return;
    }
    // Without a first number, last is a suffix length: "-500" on a 300-byte file starts at 0 and
    // gives the whole file, but on a 1000-byte file it starts at 500 and is refused below.
    uint64_t start = first ? *first : (*last >= size ? 0 : size - *last);
    if (start != 0 || size == 0) {
      plainText(res, 416, "seek only partially supported");
      return;
    }
    // On 1000 bytes, "0-99" ends at 99 and sends 100 bytes, and "0-5000" is cut to 999. A suffix
    // length is not an end position, so last counts only together with first. Size is at least 1
    // here, so size - 1 cannot wrap.
    uint64_t end = first && last ? std::min(*last, size - 1) : size - 1;
    res.status = 206;
    res.headers.set("Content-Range", "bytes 0-" + std::to_string(end) + "/" + std::to_string(size));
    res.body = body.substr(0, end + 1);
    return;
  }
  res.status = 200;
  res.body = body;
}

}  // namespace

Handler fileServer(std::shared_ptr<const AssetFS> fs) {
  return [fs](Request& req, Response& res) -> asio::awaitable<void> {
    std::string path = req.path.starts_with("/") ? req.path : "/" + req.path;
    // "/dist/index.html" goes to "/dist/", where the directory branch below serves the same page,
    // so each index has one URL.
    if (path.ends_with("/index.html")) {
      localRedirect(res, req, "./");
      co_return;
    }
    std::string name = cleanPath(path);
    // The name loses its slash for the lookup while path keeps it; the branches below compare path
    // with what was found.
    if (name.size() > 1 && name.ends_with('/')) name.pop_back();
    auto open = [fs, name] { return fs->open(name); };
    auto opened = co_await offload(std::move(open));
    if (!opened || !opened.value()) {
      plainText(res, 404, "404 page not found");
      co_return;
    }
    const Asset& asset = *opened.value();
    if (asset.directory) {
      // Without the slash, the browser would resolve the page's relative links against the parent
      // directory. From "/app/dist", the target "dist/" leads to "/app/dist/".
      if (!path.ends_with('/')) {
        localRedirect(res, req, baseName(path) + "/");
        co_return;
      }
      auto openIndex = [fs, index = name == "/" ? "/index.html" : name + "/index.html"] {
        return fs->open(index);
      };
      auto index = co_await offload(std::move(openIndex));
      if (index && index.value() && !index.value()->directory) {
        serveContent(req, res, "index.html", *index.value());
        co_return;
      }
      res.status = 200;
      res.headers.set("Content-Type", "text/html; charset=utf-8");
      res.body = "<pre>\n</pre>\n";  // directories have no listing
      co_return;
    }
    if (path.ends_with('/')) {
      // From "/dist/main.js/", "../main.js" leads back to "/dist/main.js".
      localRedirect(res, req, "../" + baseName(path));
      co_return;
    }
    serveContent(req, res, name, asset);
  };
}

}  // namespace pernu::web
