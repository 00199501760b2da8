/*
 * Finds a content type in two independent ways: from a file name's extension, or from the first
 * bytes of the body. The extension lookup returns an empty string when it has no answer, which
 * lets a caller fall back to sniffing; sniffing always gives a type.
 */
#include "web/http/content_type.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace pernu::web {

namespace {

// The prefix must be given in upper case, because only the text is converted. The cast matters
// because toupper is undefined for negative char values.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// An HTML tag opening the document, followed by a space or ">".
bool looksLikeHtml(std::string_view text) {
  static constexpr std::array<std::string_view, 17> tags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto tag : tags) {
    // The character after the tag keeps short tags from matching longer words: "<B" does not match
    // "<BODY>", which is found by its own entry. A tag that ends the text has no such character
    // and does not match.
    if (startsWithNoCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view body) {
  body = body.substr(0, 512);
  // Leading white space is skipped for HTML and XML only; the binary signatures below are compared
  // with the body from its very first byte.
  std::string_view text = body;
  while (!text.empty() &&
         (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r' || text[0] == '\f')) {
    text.remove_prefix(1);
  }
  if (looksLikeHtml(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (body.starts_with("%PDF-")) return "application/pdf";
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (body.starts_with("\xff\xd8\xff")) return "image/jpeg";
  for (unsigned char c : body) {
    // Control bytes that plain text does not use mark the body as binary. Tab, line feed, form
    // feed, carriage return and escape (0x1b) pass, and so do bytes from 0x80 up, which UTF-8
    // needs. An empty body therefore ends up as plain text.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string contentTypeByExtension(std::string_view fileName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  size_t dot = fileName.rfind('.');
  // A dot followed by a slash belongs to a directory name: "v1.2/readme" has no extension. For
  // "app.min.js" the last dot counts and gives ".js".
  if (dot == std::string_view::npos || fileName.find('/', dot) != std::string_view::npos) return "";
  std::string ext(fileName.substr(dot));
  // The table is in lower case, so "LOGO.PNG" is found only after this conversion.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (auto [e, type] : types) {
    if (e == ext) return std::string(type);
  }
  return "";
}

}  // namespace pernu::web
