/*
 * Turns events, device reports, audit entries and configuration changes into Elasticsearch
 * documents. Each builder picks its index through dailyIndex() and writes the body as JSON text;
 * only events also get an ID, and only a configuration change can fail, when one of its texts does
 * not parse. The functions keep nothing between calls except the fixed list of event types and one
 * JSON parser per thread.
 */
#include "elastic/documents.hpp"

#include <simdjson.h>

#include <cstdio>

#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "elastic/unified_diff.hpp"
#include "storage/record_json.hpp"

namespace pernu {

std::string dailyIndex(std::string_view prefix, const Time& at) {
  int64_t local = at.unixSeconds + at.offsetSeconds;
  // Division truncates toward zero, so a moment before 1970 needs one day less unless it falls
  // exactly on midnight: local = -1 gives 0 - 1 = -1, which is 1969-12-31.
  int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  char date[32];
  std::snprintf(date, sizeof date, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  return std::string(prefix) + "." + date;
}

// Built on the first call and kept for the life of the process, so callers may hold the reference.
const std::vector<std::string>& exportedEventTypes() {
  static const std::vector<std::string> types = {
      "Starting",           "StartupComplete",         "DeviceDiscovered",       "DeviceConnected",
      "DeviceDisconnected", "DeviceRejected",          "DevicePaused",           "DeviceResumed",
      "LocalChangeDetected", "RemoteChangeDetected",   "LocalIndexUpdated",      "RemoteIndexUpdated",
      "ItemStarted",        "ItemFinished",            "StateChanged",           "FolderRejected",
      "ConfigSaved",        "DownloadProgress",        "RemoteDownloadProgress", "FolderSummary",
      "FolderCompletion",   "FolderErrors",            "FolderScanProgress",     "FolderPaused",
      "FolderResumed",      "FolderWatchStateChanged", "ListenAddressesChanged", "LoginAttempt"};
  return types;
}

nlohmann::json exportedEventData(const event& e) {
  if (!e.Data.is_object()) return e.Data;
  nlohmann::json data = e.Data;
  if (e.Type == "ItemStarted" || e.Type == "ItemFinished") {
    // Without an "error" member no "success" is added, so an unknown outcome is not exported as a
    // good one.
    if (auto error = data.find("error"); error != data.end()) data["success"] = error->is_null();
    if (auto item = data.find("item"); item != data.end()) data["path"] = nlohmann::json(*item);
  } else if (e.Type == "LocalChangeDetected" || e.Type == "RemoteChangeDetected") {
    if (auto path = data.find("path"); path != data.end()) data["item"] = nlohmann::json(*path);
  }
  return data;
}

ElasticDocument eventDocument(const std::string& deviceID, const event& e, const Time& now) {
  ElasticDocument doc{dailyIndex("events", now), "", ""};
  JsonWriter w(doc.body);
  w.beginObject();
  w.key("device");
  w.string(deviceID);
  w.key("id");
  w.integer(e.ID);
  w.key("type");
  w.string(e.Type);
  w.key("time");
  w.string(e.Time.rfc3339());
  w.key("data");
  w.value(exportedEventData(e));
  w.endObject();
  // Must follow endObject(), as the hash covers the finished text: changing the members or their
  // order changes every ID. `now` is not in the text and only picks the index. The 28 hash bytes
  // give 38 characters.
  doc.id = base64Encode(sha224(doc.body), false);
  return doc;
}

ElasticDocument statusDocument(const DeviceStatus& status, const Time& now) {
  return {dailyIndex("status", now), "", toJson(status)};
}

ElasticDocument versionDocument(const DeviceVersion& version, const Time& now) {
  return {dailyIndex("versions", now), "", toJson(version)};
}

ElasticDocument connectionsDocument(const DeviceConnections& connections, const Time& now) {
  // Works on a copy, as the caller's connections are const.
  DeviceConnection total = connections.Total;
  total.At = now;
  return {dailyIndex("connections", now), "", toJson(total)};
}

ElasticDocument auditDocument(const AuditEntry& entry) {
  // Dated by the entry itself, so one exported after midnight still goes to the day it was
  // recorded.
  ElasticDocument doc{dailyIndex("audit", entry.At), "", ""};
  JsonWriter w(doc.body);
  writeJson(w, entry);
  return doc;
}

namespace {

// The JSON text without the whitespace between its tokens; an error when it is not JSON.
Result<std::string> compactJson(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  // Parsed only to validate, because minify() does not check the grammar. The padded copy is there
  // because the parser may read past the end of its input.
  if (auto error = parser.parse(padded).error()) return Error::make(simdjson::error_message(error));
  // Minifying only removes bytes, so the input's size is always enough: `{ "a": 1 }` takes 10 and
  // leaves 7.
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (auto error = simdjson::minify(text.data(), text.size(), out.data(), length)) {
    return Error::make(simdjson::error_message(error));
  }
  out.resize(length);
  return out;
}

}  // namespace

Result<ElasticDocument> configChangeDocument(const std::string& deviceID, std::string_view newConfig,
                                             std::string_view oldConfig, const Time& now) {
  auto oldJson = compactJson(oldConfig);
  if (!oldJson) return Error::make("old configuration: " + oldJson.error().text());
  auto newJson = compactJson(newConfig);
  if (!newJson) return Error::make("new configuration: " + newJson.error().text());
  ElasticDocument doc{dailyIndex("configs", now), "", "{\"device\":"};
  appendJsonString(doc.body, deviceID);
  doc.body += ",\"at\":";
  appendJsonString(doc.body, now.rfc3339());
  // Both texts go in unquoted as nested objects, which keeps the body valid only because
  // compactJson() has accepted them.
  doc.body += ",\"old\":" + *oldJson + ",\"new\":" + *newJson + ",\"diff\":";
  // Compares the texts as received, since the compacted ones have no line breaks left to diff by.
  // The old text comes first here, unlike in this function's own parameters.
  appendJsonString(doc.body, unifiedDiff(oldConfig, newConfig, deviceID + ".json.old", deviceID + ".json.new", 2));
  doc.body += '}';
  return doc;
}

}  // namespace pernu
