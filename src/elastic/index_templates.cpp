#include "elastic/index_templates.hpp"

#include <nlohmann/json.hpp>

namespace pernu {
namespace {

using nlohmann::json;

// The outer braces make this an object with one member; with a single pair the JSON library would
// build an array of two strings.
json typed(const char* type) { return {{"type", type}}; }

// Raised whenever a mapping changes, so that a cluster holding an older template gets this one.
constexpr int kTemplateVersion = 2;

// For the prefix "status" the name is "pernu-status" and the pattern "status.*", so the dot keeps
// out an index called "statuses". The version goes into both the body and the struct from the same
// constant, so the two cannot disagree.
IndexTemplate indexTemplate(const std::string& prefix, json properties) {
  json body = {{"index_patterns", {prefix + ".*"}},
               {"priority", 100},
               {"version", kTemplateVersion},
               {"template", {{"mappings", {{"properties", std::move(properties)}}}}},
               {"_meta", {{"description", "Pernu export: " + prefix}}}};
  return {"pernu-" + prefix, body.dump(), kTemplateVersion};
}

}  // namespace

const std::vector<IndexTemplate>& indexTemplates() {
  static const std::vector<IndexTemplate> templates = [] {
    json times = {{"createdAt", typed("date")}, {"updatedAt", typed("date")}};
    json status = times;
    status.update({{"myID", typed("keyword")},
                   {"alloc", typed("long")},
                   {"sys", typed("long")},
                   {"goRoutines", typed("long")},
                   {"uptime", typed("long")},
                   {"cpuPercent", typed("double")},
                   {"pathSeparator", typed("keyword")},
                   {"tilde", typed("keyword")}});
    json versions = times;
    versions.update({{"device", typed("keyword")},
                     {"arch", typed("keyword")},
                     {"codename", typed("keyword")},
                     {"os", typed("keyword")},
                     {"version", typed("keyword")},
                     {"longVersion", typed("text")}});
    json connections = {{"at", typed("date")},
                        {"address", typed("keyword")},
                        {"clientVersion", typed("keyword")},
                        {"type", typed("keyword")},
                        {"inBytesTotal", typed("long")},
                        {"outBytesTotal", typed("long")}};
    // Kept, not indexed: an event's data has members of its own naming (DownloadProgress keys its
    // files by path), which would soon fill an index's field limit.
    json stored = {{"type", "object"}, {"enabled", false}};
    json events = {{"device", typed("keyword")}, {"id", typed("long")}, {"type", typed("keyword")},
                   {"time", typed("date")},          {"data", stored}};
    json configs = {{"device", typed("keyword")}, {"at", typed("date")}, {"old", stored}, {"new", stored},
                    {"diff", typed("text")}};
    // An entry's details name the fields of what changed, a label as text in one and as
    // {"old", "new"} in another: kept, not indexed, so that no entry is refused for its shape.
    json audit = {{"id", typed("long")},         {"time", typed("date")},    {"actor", typed("keyword")},
                  {"via", typed("keyword")},     {"address", typed("keyword")}, {"action", typed("keyword")},
                  {"target", typed("keyword")}, {"details", stored}};
    return std::vector<IndexTemplate>{indexTemplate("status", status),   indexTemplate("versions", versions),
                                      indexTemplate("connections", connections), indexTemplate("events", events),
                                      indexTemplate("configs", configs), indexTemplate("audit", audit)};
  }();
  return templates;
}

}  // namespace pernu
