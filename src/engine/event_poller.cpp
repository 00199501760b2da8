/*
 * Runs the long-poll loop for one device: resolve it, ask for events after the last ID, parse the
 * reply, drop what is not newer than the latest time, and await the hooks before polling again.
 * Two cursors carry over between rounds: the ID shapes the query, while the time filters the reply
 * and survives failures. A stop request ends the loop through the pauses, the request or the loop
 * condition.
 */
#include "engine/event_poller.hpp"

#include "core/json_parse.hpp"
#include "core/labeled_service.hpp"
#include "core/url_escape.hpp"

namespace pernu {

// The types are read once, through the member hooks_, since the parameter has been moved from;
// hooks_ must therefore stay declared before eventTypes_.
eventPoller::eventPoller(std::string deviceID, std::shared_ptr<addresser> addresser,
                         std::shared_ptr<httpClient> client, std::shared_ptr<eventsHook> hooks, Duration errorPause)
    : deviceID_(std::move(deviceID)),
      addresser_(std::move(addresser)),
      client_(std::move(client)),
      hooks_(std::move(hooks)),
      eventTypes_(hooks_->wantEvents()),
      errorPause_(errorPause) {
  uniqueSortedStrings(eventTypes_);
}

std::string eventsQuery(const std::vector<std::string>& types, int64_t since) {
  std::string joined;
  for (const auto& t : types) {
    if (!joined.empty()) joined += ',';
    joined += t;
  }
  return "events=" + queryEscape(joined) + "&since=" + std::to_string(since);
}

// Missing or wrongly typed fields keep their defaults, but a non-object entry or an unparsable
// time fails the whole batch.
Result<std::vector<event>> parseEvents(const std::string& body) {
  auto json = parseJson(body);
  if (!json) return json.error();
  if (!json->is_array()) return Error::make("json: cannot unmarshal " + std::string(json->type_name()) + " into events");
  std::vector<event> events;
  for (const auto& j : *json) {
    if (!j.is_object()) return Error::make("json: cannot unmarshal " + std::string(j.type_name()) + " into an event");
    event e;
    auto id = j.find("id");
    if (id != j.end() && id->is_number_integer()) e.ID = id->get<int64_t>();
    auto type = j.find("type");
    if (type != j.end() && type->is_string()) e.Type = type->get<std::string>();
    auto time = j.find("time");
    if (time != j.end() && time->is_string()) {
      auto t = Time::parseRFC3339(time->get<std::string>());
      if (!t) return t.error();
      e.Time = *t;
    }
    auto data = j.find("data");
    if (data != j.end()) e.Data = *data;
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<event> filterEvents(std::vector<event> events, const Time& latest) {
  // Equal times are dropped too: with latest at 10:00:05, an event at 10:00:05 goes and one at
  // 10:00:06 stays.
  std::erase_if(events, [&](const event& e) { return !latest.before(e.Time); });
  return events;
}

asio::awaitable<Result<std::vector<event>>> eventPoller::getEvents(const Device& device, int64_t since) {
  HttpRequest request;
  request.url = "https://" + device.Address() + "/rest/events?" + eventsQuery(eventTypes_, since);
  request.headers.emplace_back("X-API-Key", device.APIKey);
  request.stop = &stop_;
  auto body = co_await client_->Do(std::move(request));
  if (!body) co_return body.error();
  co_return parseEvents(*body);
}

asio::awaitable<void> eventPoller::serve() {
  int64_t since = 0;
  Time latest;
  while (!stop_.requested()) {
    auto device = co_await addresser_->Resolve(deviceID_);
    if (!device) {
      // A failed lookup keeps the ID cursor, unlike a failed poll; sleep gives false once stop is
      // requested.
      if (!co_await stop_.sleep(errorPause_)) co_return;
      continue;
    }
    // A long poll lasts up to 70 s: stop() gives it up at once rather than at its end (it then fails,
    // and the pause after a failure ends at once too).
    auto events = co_await getEvents(*device, since);
    if (!events) {
      if (!co_await stop_.sleep(errorPause_)) co_return;
      since = 0;
      continue;
    }
    // No events leaves both cursors as they are, and the next poll starts without a pause.
    if (events->empty()) continue;
    const event& last = events->back();
    // ID and time are copied out here because last refers into the vector that is moved into the
    // filter below.
    since = last.ID;
    Time lastTime = last.Time;
    auto fresh = filterEvents(std::move(events).value(), latest);
    if (!fresh.empty()) co_await hooks_->events(deviceID_, std::move(fresh));
    // The time only moves forward, so a replay from event 0 that ends on an older event cannot
    // lower it.
    if (latest.before(lastTime)) latest = lastTime;
  }
}

std::shared_ptr<Service> eventPollerFactory::NewService(const std::string& deviceID) const {
  // Each call makes a separate poller with its own cursors; the addresser, client and hooks are
  // shared.
  return labeledService("eventPoller", std::make_shared<eventPoller>(deviceID, addresser_, client_, hooks_));
}

}  // namespace pernu
