#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/time.hpp"
#include "engine/event_hooks.hpp"
#include "storage/audit.hpp"
#include "storage/records.hpp"

namespace pernu {

// One document on its way to Elasticsearch: its index, its ID (empty: Elasticsearch picks one)
// and its JSON text on one line.
struct ElasticDocument {
  std::string index;
  std::string id;
  std::string body;
};

// The daily index of a prefix: "<prefix>.YYYY-MM-DD", the date of `at` in the zone it carries
// (the server's local zone for Time::now()).
std::string dailyIndex(std::string_view prefix, const Time& at);

// The event types the export asks the devices for.
const std::vector<std::string>& exportedEventTypes();

// An event's data as exported: ItemStarted and ItemFinished gain "success" (whether "error" is
// null) and "path" (= "item"), LocalChangeDetected and RemoteChangeDetected gain "item" (= "path"),
// when those members are there; other data stays as it is.
nlohmann::json exportedEventData(const event& e);

// The event's document in the day's "events" index, under the ID that its text determines
// (standard base64 of its SHA-224, unpadded): the same event always lands on the same document.
ElasticDocument eventDocument(const std::string& deviceID, const event& e, const Time& now);

// Documents in the day's "status", "versions" and "connections" indices.
ElasticDocument statusDocument(const DeviceStatus& status, const Time& now);
ElasticDocument versionDocument(const DeviceVersion& version, const Time& now);
// The total of the connections, "at" now.
ElasticDocument connectionsDocument(const DeviceConnections& connections, const Time& now);

// A pushed configuration in the day's "configs" index: the device, when, the polled ("old") and
// the pushed ("new") configurations embedded, and the unified diff between them (two lines of
// context, "<device>.json.old" and "<device>.json.new"). An error when a text is not JSON.
Result<ElasticDocument> configChangeDocument(const std::string& deviceID, std::string_view newConfig,
                                             std::string_view oldConfig, const Time& now);

// An audit trail entry in the "audit" index of the day it was recorded, with the members the API
// lists it with.
ElasticDocument auditDocument(const AuditEntry& entry);

}  // namespace pernu
