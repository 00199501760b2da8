#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "core/result.hpp"
#include "web/http/http.hpp"

namespace pernu::web {

// A handler's result: something that writes itself as JSON, or nothing (an empty function).
using JsonBody = std::function<void(JsonWriter&)>;
// The shape of every JSON handler.
using ServeFn = std::function<asio::awaitable<Result<JsonBody>>(Request&)>;

// The JSON wrapper: the "no such method" error answers 405, "bad request" 400, "Forbidden" 403,
// "not found" 404, any other error 500
// with its text; no result answers 204 (null for a GET); a result answers 200 with four-space
// indented JSON and a line break. Counts the request once in the API metrics under the route name.
Handler json(ServeFn fn);

// The text a result answers with, as the JSON wrapper writes it (null for no result, without the
// line break); and a result that answers with such a text again, for answers kept between requests.
std::string renderJson(const JsonBody& body);
JsonBody jsonRendered(std::shared_ptr<const std::string> text);

// A result that writes one record, or a list of records ([] when empty).
template <class R>
JsonBody jsonOf(R record) {
  return [record = std::move(record)](JsonWriter& w) { writeJson(w, record); };
}
template <class R>
JsonBody jsonListOf(std::vector<R> records) {
  return [records = std::move(records)](JsonWriter& w) {
    w.beginArray();
    for (const auto& r : records) writeJson(w, r);
    w.endArray();
  };
}

}  // namespace pernu::web
