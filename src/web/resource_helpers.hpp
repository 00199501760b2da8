#pragma once

#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "storage/at_once.hpp"
#include "storage/db.hpp"
#include "storage/record_json.hpp"
#include "web/http/json_handler.hpp"

// The pieces the resource handlers share: store calls on the blocking pool answered as JSON.
namespace pernu::web {

// A tag, device ID or folder ID names something of its own as a path segment, which "", "." and
// ".." cannot (the router cleans them away): refused as a bad request ("what" names the kind).
inline Error checkName(std::string_view what, std::string_view name) {
  if (!name.empty() && name != "." && name != "..") return {};
  return Error::wrap(errors::badRequest(), std::string(what) + " cannot be empty, \".\" or \"..\"");
}

// A record's number as a path segment names it (a notification rule, a template version): a
// decimal integer of zero or more; anything else names nothing ("not found").
inline Result<int64_t> pathNumber(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return errors::notFound();
  return n;
}

// Lists of strings as JSON arrays.
inline JsonBody jsonStrings(std::vector<std::string> items) {
  return [items = std::move(items)](JsonWriter& w) {
    w.beginArray();
    for (const auto& s : items) w.string(s);
    w.endArray();
  };
}

// A store call's result as JSON: the store's error, or the result written by `as`.
template <class T, class As>
Result<JsonBody> answered(Result<T> result, As as) {
  if (!result) return result.error();
  return as(std::move(result).value());
}

// A store call with a result, on the blocking pool, answered as JSON.
template <class F, class As>
asio::awaitable<Result<JsonBody>> answerCall(F call, As as) {
  auto result = co_await offload(std::move(call));
  co_return answered(std::move(result), as);
}

// The same for a point read (see pointRead).
template <class F, class As>
asio::awaitable<Result<JsonBody>> answerPointRead(std::shared_ptr<db> store, F read, As as) {
  auto result = co_await pointRead(std::move(store), std::move(read));
  co_return answered(std::move(result), as);
}

// A store write answered with no result (204).
template <class F>
asio::awaitable<Result<JsonBody>> answerWrite(F write) {
  Error e = co_await offload(std::move(write));
  if (e) co_return e;
  co_return JsonBody();
}

inline auto asRecord = [](auto record) { return jsonOf(std::move(record)); };
inline auto asRecords = [](auto records) { return jsonListOf(std::move(records)); };

using Vars = std::map<std::string, std::string>;

inline std::string var(const Vars& vars, const std::string& name) {
  auto found = vars.find(name);
  return found == vars.end() ? "" : found->second;
}

// A route of one method that reads from the store (`read(store, path variables)`) and answers
// with the result written by `as`; reads of one record or a short list say Reach::point.
enum class Reach { point, fleet };
template <class Read, class As>
ServeFn readRoute(std::shared_ptr<db> store, Read read, As as, Reach reach = Reach::fleet) {
  return [store, read, as, reach](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "GET") co_return errors::noSuchMethod();
    auto call = [store, read, vars = req.vars] { return read(*store, vars); };
    if (reach == Reach::point) co_return co_await answerPointRead(store, std::move(call), as);
    co_return co_await answerCall(std::move(call), as);
  };
}

}  // namespace pernu::web
