/*
 * Answers a GET with the device states as a JSON list, reading the query up front and computing
 * the states inside offload().
 */
#include "web/device_states.hpp"

#include "core/offload.hpp"
#include "core/shared_errors.hpp"
#include "web/resources.hpp"

namespace pernu::web {

ServeFn deviceStatesRoute(std::shared_ptr<db> store, std::shared_ptr<statuser> configStatus) {
  return [store, configStatus](Request& req) -> asio::awaitable<Result<JsonBody>> {
    if (req.method != "GET") co_return errors::noSuchMethod();
    // The closure owns copies of the query values and of both pointers, so it reads nothing from
    // the request.
    auto compute = [store, configStatus, tags = splitTags(req.query("tags").value_or("")),
                    only = req.query("deviceID")] {
      return deviceStates(*store, *configStatus, tags, StateDetail::full, only);
    };
    auto result = co_await offload(std::move(compute));
    if (!result) co_return result.error();
    co_return jsonListOf(std::move(result).value());
  };
}

}  // namespace pernu::web
