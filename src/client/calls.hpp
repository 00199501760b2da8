#pragma once

// What the call files share: decoding an answer into a call's result.
#include "client/client.hpp"
#include "client/json_body.hpp"
#include "core/url_escape.hpp"

namespace pernu::api {

// The answer's text decoded into a call's result.
template <class T>
Result<T> decoded(const Result<std::string>& text) {
  if (!text) return text.error();
  T value{};
  if (Error e = fromJson(*text, value)) return e;
  return value;
}

// "?tags=a,b" for the tags, nothing for none: the tag filter of the summaries and states.
inline std::string tagsQuery(const std::vector<std::string>& tags) {
  if (tags.empty()) return "";
  std::string joined = tags.front();
  for (size_t i = 1; i < tags.size(); ++i) joined += "," + tags[i];
  return "?tags=" + queryEscape(joined);
}

// An answer kept as the server wrote it: a JSON array (`list`) or object.
inline Result<nlohmann::json> jsonAnswer(const Result<std::string>& text, bool list) {
  if (!text) return text.error();
  auto json = parseJson(*text);
  if (!json) return json.error();
  if (list ? !json->is_array() : !json->is_object()) {
    return Error::make("json: cannot unmarshal " + std::string(jsonTypeName(*json)) +
                       (list ? " into a list" : " into an object"));
  }
  return std::move(json).value();
}

template <class T>
Result<T> Client::get(const std::string& path) const {
  return decoded<T>(getBody(path));
}

template <class T>
Result<T> Client::outReq(const std::string& method, const std::string& path,
                         const std::optional<std::string>& body) const {
  return decoded<T>(send(method, path, body, true));
}

}  // namespace pernu::api
