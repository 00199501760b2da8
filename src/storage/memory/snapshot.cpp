#include "storage/memory/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "core/every_core.hpp"
#include "core/files.hpp"
#include "core/json_view.hpp"
#include "storage/gzip.hpp"
#include "storage/memory/huge_page_arena.hpp"
#include "storage/record_json.hpp"
#include "storage/simdjson_view.hpp"
#include "storage/memory/snapshot_split.hpp"

namespace pernu {
namespace {

// Writing ------------------------------------------------------------------------------------------

// Pieces of the document handed to compression: small, so that a snapshot being written holds about
// a MiB of text at a time (written at the same speed; members of 256 KiB make the file 4% larger
// than members of 8 MiB, and a 10,000-device fleet's peak 6 MiB smaller than members of 1 MiB).
constexpr size_t kSnapshotPieceSize = 256 << 10;

// A stored configuration is written as the record it stands for, with its text.
void writeJson(JsonWriter& w, const StoredConfiguration& c) { writeJson(w, deviceConfiguration(c)); }

template <class T>
void writeRecordPtr(JsonWriter& w, const Shared<T>& p) {
  if (p) {
    writeJson(w, *p);
  } else {
    w.null();
  }
}

// Reusing the device configurations' blocks of the last write, while writing to the compressor.
struct ConfigReuse {
  SnapshotCache& kept;  // the last write's blocks; those reused are moved on to `next`
  SnapshotCache next;
  GzipPipeline& gzip;
};

// The writer of the document, handing it on in pieces between map entries when asked to.
struct Encoder {
  Encoder(std::string& text, size_t pieceSize, const std::function<void(std::string&)>* take,
          ConfigReuse* reuse = nullptr)
      : out(text), w(text), pieceSize(pieceSize), take(take), reuse(reuse) {}
  void entryDone() {
    if (take && out.size() >= pieceSize) handOut();
  }
  void handOut() {
    (*take)(out);
    out.reserve(pieceSize + pieceSize / 8);
  }
  std::string& out;
  JsonWriter w;  // keeps its nesting to itself, so the text can leave between entries
  size_t pieceSize;
  const std::function<void(std::string&)>* take;
  ConfigReuse* reuse;
};

// Writes a member map; `value` writes one entry's value.
template <class Map, class F>
void writeMap(Encoder& e, const Cow<Map>& map, F value) {
  if (!map.present()) return e.w.null();
  e.w.beginObject();
  for (const auto& [key, v] : map.get()) {
    e.w.key(key);
    value(v);
    e.entryDone();
  }
  e.w.endObject();
}

// Writes a map by number, its keys ordered as text ("10" before "9"); `value` writes one value.
template <class V, class F>
void writeNumbered(JsonWriter& w, const Cow<std::map<int64_t, V>>& map, F value) {
  if (!map.present()) return w.null();
  std::map<std::string, const V*> byText;
  for (const auto& [id, v] : map.get()) byText.emplace(std::to_string(id), &v);
  w.beginObject();
  for (const auto& [key, v] : byText) {
    w.key(key);
    value(*v);
  }
  w.endObject();
}

template <class R>
void writeNumberedRecords(JsonWriter& w, const Cow<std::map<int64_t, Shared<R>>>& map) {
  writeNumbered(w, map, [&](const Shared<R>& r) { writeRecordPtr(w, r); });
}

void writeStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

void writeFolderErrors(JsonWriter& w, const std::vector<FolderError>& errors) {
  if (errors.empty()) return w.null();
  w.beginArray();
  for (const auto& e : errors) writeJson(w, e);
  w.endArray();
}

// Reading ------------------------------------------------------------------------------------------

using View = SimdjsonView;
using ConfigEntries = std::map<std::string, Cow<std::map<std::string, Shared<StoredConfiguration>>>>;
using SummaryEntries = std::map<std::string, Cow<std::map<std::string, Shared<DeviceFolderSummary>>>>;

struct Loader {
  Error first;

  void fail(const std::string& member, const View& value, const char* want) {
    if (!first) {
      first = Error::make("json: cannot unmarshal " + std::string(jsonKindName(value.kind())) +
                          " into snapshot member " + member + " of type " + want);
    }
  }
  void note(const Error& e) {
    if (e && !first) first = e;
  }

  // A member holding an object whose entries `entry` reads; null leaves the member absent.
  template <class Map, class F>
  void object(const View& value, const char* name, Cow<Map>& out, F entry) {
    if (value.kind() == JsonKind::Null) return;
    if (value.kind() != JsonKind::Object) return fail(name, value, "object");
    Map& map = out.mut();
    value.forEachMember([&](std::string_view key, const View& v) { entry(map, std::string(key), v); });
  }

  template <class T>
  Shared<T> record(const View& value) {
    auto r = std::make_shared<T>();
    note(readSimdjson(value, *r));
    return r;
  }

  void strings(const View& value, const char* where, std::vector<std::string>& out) {
    if (value.kind() == JsonKind::Null) return;
    if (value.kind() != JsonKind::Array) return fail(where, value, "array of text");
    value.forEachElement([&](const View& e) {
      if (e.kind() == JsonKind::String) {
        out.emplace_back(e.string());
      } else {
        fail(where, e, "text");
      }
    });
  }

  // A number member; null leaves it as it is.
  void number(const View& value, const char* name, int64_t& out) {
    if (value.kind() == JsonKind::Int || value.kind() == JsonKind::Uint) {
      out = value.int64();
    } else if (value.kind() != JsonKind::Null) {
      fail(name, value, "number");
    }
  }

  // A member holding values by number (`what` names one in errors); `read(value, slot)` reads
  // each.
  template <class V, class Read>
  void numbered(const View& value, const char* name, const std::string& what, Cow<std::map<int64_t, V>>& out,
                Read read) {
    object(value, name, out, [&](auto& m, const std::string& k, const View& e) {
      int64_t id = 0;
      auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
      if (ec != std::errc() || end != k.data() + k.size()) {
        return note(Error::make("json: " + what + " key " + k + " is not a number"));
      }
      read(e, m[id]);
    });
  }

  template <class R>
  void numberedRecords(const View& value, const char* name, const std::string& what,
                       Cow<std::map<int64_t, Shared<R>>>& out) {
    numbered(value, name, what, out, [&](const View& e, Shared<R>& slot) { slot = record<R>(e); });
  }

  void member(std::string_view name, const View& v, RamState& s);
  // An entry of a member whose entries map names to values; `read(value, slot)` reads each into its
  // slot (the same slot again for a name given twice).
  template <class Inner, class Read>
  void nestedEntry(const char* member, std::map<std::string, Cow<Inner>>& m, const std::string& key, const View& e,
                   Read read);
  // An entry of deviceConfig: a device's stages, each text deflated again as it is kept.
  void configEntry(ConfigEntries& m, const std::string& device, const View& e);
  // An entry of folderDeviceSummary: a folder's summaries by device.
  void summaryEntry(SummaryEntries& m, const std::string& folder, const View& e);
};

template <class Inner, class Read>
void Loader::nestedEntry(const char* member, std::map<std::string, Cow<Inner>>& m, const std::string& key,
                         const View& e, Read read) {
  auto& inner = m[key];
  if (e.kind() == JsonKind::Null) return;
  if (e.kind() != JsonKind::Object) return fail(member, e, "object");
  auto& records = inner.mut();
  e.forEachMember([&](std::string_view name, const View& v) { read(v, records[std::string(name)]); });
}

void Loader::configEntry(ConfigEntries& m, const std::string& device, const View& e) {
  nestedEntry("deviceConfig", m, device, e, [&](const View& c, Shared<StoredConfiguration>& slot) {
    slot = std::make_shared<const StoredConfiguration>(storedConfiguration(*record<DeviceConfiguration>(c)));
  });
}

void Loader::summaryEntry(SummaryEntries& m, const std::string& folder, const View& e) {
  nestedEntry("folderDeviceSummary", m, folder, e,
              [&](const View& v, Shared<DeviceFolderSummary>& slot) { slot = record<DeviceFolderSummary>(v); });
}

}  // namespace

// About how long the document will be: most of it is the configuration texts. Reserving it up
// front spares the copies and page faults of a buffer that doubles its way up to hundreds of MB.
size_t estimateSnapshotSize(const RamState& s) {
  size_t size = 4096;
  for (const auto& [device, stages] : s.DeviceConfig.get()) {
    for (const auto& [stage, config] : stages.get()) size += config->Size * 5 / 4 + 300;
  }
  size += s.Devices.get().size() * 400 + s.DeviceStatus.get().size() * 400 + s.DeviceVersion.get().size() * 400;
  for (const auto& [folder, devices] : s.FolderDeviceSummary.get()) size += devices.get().size() * 600;
  return size;
}

namespace {

using ConfigMap = std::map<std::string, SnapshotCache::Stages>;

// A block of configurations holds about this much text (a few dozen devices). It ends after a
// device whose ID says so once it is this long, so that adding or removing a device changes its
// own block only; or at four times the length.
constexpr size_t kConfigBlockSize = 192 << 10;
constexpr size_t kConfigBlockEveryNth = 8;

void writeStages(Encoder& e, const SnapshotCache::Stages& stages) {
  writeMap(e, stages, [&](const auto& c) { writeRecordPtr(e.w, c); });
}

ConfigMap::const_iterator configBlockEnd(ConfigMap::const_iterator from, ConfigMap::const_iterator end) {
  size_t size = 0;
  while (from != end) {
    for (const auto& [stage, c] : from->second.get()) size += c->Size * 5 / 4 + 300;
    bool last = (size >= kConfigBlockSize && std::hash<std::string>{}(from->first) % kConfigBlockEveryNth == 0) ||
                size >= 4 * kConfigBlockSize;
    ++from;
    if (last) break;
  }
  return from;
}

// Whether a kept block is the text of these entries at this place: the same devices, each with the
// very same map of configurations (a changed configuration is a new map).
bool blockHolds(const SnapshotCache::Block& block, bool first, ConfigMap::const_iterator from,
                ConfigMap::const_iterator to) {
  if (block.first != first || block.members.empty()) return false;
  size_t i = 0;
  for (; from != to; ++from, ++i) {
    if (i == block.entries.size() || block.entries[i].first != from->first ||
        !block.entries[i].second.shares(from->second)) {
      return false;
    }
  }
  return i == block.entries.size();
}

// The deviceConfig member in blocks: each block is one piece of its own, taken as kept when it
// still holds, else encoded and kept once compressed.
void writeConfigBlocks(Encoder& e, const ConfigMap& map) {
  ConfigReuse& r = *e.reuse;
  e.w.beginObject();
  e.handOut();
  // A block is handed out whole, never cut between its entries.
  const auto* take = std::exchange(e.take, nullptr);
  bool first = true;
  for (auto from = map.begin(); from != map.end(); first = false) {
    auto to = configBlockEnd(from, map.end());
    auto kept = r.kept.blocks.find(from->first);
    SnapshotCache::Block& block = r.next.blocks[from->first];
    if (kept != r.kept.blocks.end() && blockHolds(kept->second, first, from, to)) {
      block = std::move(kept->second);
      r.gzip.addCompressed(block.members);
      e.w.countWritten(block.entries.size());
      ++r.next.reused;
    } else {
      block.first = first;
      for (auto it = from; it != to; ++it) {
        block.entries.emplace_back(it->first, it->second);
        e.w.key(it->first);
        writeStages(e, it->second);
      }
      r.gzip.add(e.out, &block.members);
      ++r.next.made;
    }
    from = to;
  }
  e.take = take;
  e.w.endObject();
}

void encode(const RamState& s, Encoder& e) {
  JsonWriter& w = e.w;
  w.beginObject();

  w.key("devices");
  writeMap(e, s.Devices, [&](const auto& d) { writeRecordPtr(w, d); });
  w.key("folders");
  writeMap(e, s.Folders, [&](const std::string& label) { w.string(label); });
  w.key("tags");
  if (s.Tags.present()) {
    writeStrings(w, s.Tags.get());
  } else {
    w.null();
  }
  w.key("tagDevices");
  writeMap(e, s.TagDevices, [&](const auto& ids) { writeStrings(w, ids); });
  w.key("tagTemplates");
  writeMap(e, s.TagTemplates, [&](const std::vector<int64_t>& ids) {
    w.beginArray();
    for (int64_t id : ids) w.integer(id);
    w.endArray();
  });
  w.key("deviceConfig");
  if (e.reuse && s.DeviceConfig.present()) {
    writeConfigBlocks(e, s.DeviceConfig.get());
  } else {
    writeMap(e, s.DeviceConfig, [&](const auto& stages) { writeStages(e, stages); });
  }
  w.key("deviceError");
  writeMap(e, s.DeviceError, [&](const std::optional<std::string>& error) {
    if (error) {
      w.string(*error);
    } else {
      w.null();
    }
  });
  w.key("deviceStatus");
  writeMap(e, s.DeviceStatus, [&](const auto& st) { writeRecordPtr(w, st); });
  w.key("deviceVersion");
  writeMap(e, s.DeviceVersion, [&](const auto& v) { writeRecordPtr(w, v); });
  w.key("deviceFolderErrors");
  writeMap(e, s.DeviceFolderErrors, [&](const auto& folders) {
    writeMap(e, folders, [&](const std::vector<FolderError>& errors) { writeFolderErrors(w, errors); });
  });
  w.key("folderDeviceSummary");
  writeMap(e, s.FolderDeviceSummary, [&](const auto& devices) {
    writeMap(e, devices, [&](const auto& summary) { writeRecordPtr(w, summary); });
  });
  w.key("nextTemplateID");
  w.integer(s.NextTemplateID);

  w.key("templates");
  writeNumberedRecords(w, s.Templates);
  w.key("nextNotificationRuleID");
  w.integer(s.NextNotificationRuleID);
  w.key("notificationRules");
  writeNumberedRecords(w, s.NotificationRules);
  w.key("notificationStates");
  writeNumbered(w, s.NotificationStates, [&](const std::string& state) { w.string(state); });
  w.key("nextRolloutID");
  w.integer(s.NextRolloutID);
  w.key("rollouts");
  writeNumberedRecords(w, s.Rollouts);
  w.key("users");
  writeMap(e, s.Users, [&](const auto& u) { writeRecordPtr(w, u); });
  w.key("resetTokens");
  if (s.ResetTokens.present()) {
    w.beginArray();
    for (size_t i = 0; i < s.ResetTokens.get().size(); ++i) {
      w.beginObject();
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  // Only once a session was ended, so that other snapshots keep exactly the members above.
  if (s.RevokedSessions.present()) {
    w.key("revokedSessions");
    writeMap(e, s.RevokedSessions, [&](const Time& until) { w.string(until.rfc3339()); });
  }
  // Likewise only once an entry was recorded.
  if (s.Audit.lastID() != 0) {
    w.key("audit");
    w.beginObject();
    w.key("lastID");
    w.integer(s.Audit.lastID());
    w.key("entries");
    w.beginArray();
    s.Audit.forEach([&](const AuditEntry& entry) {
      writeJson(w, entry);
      e.entryDone();
    });
    w.endArray();
    w.endObject();
  }
  w.endObject();
  e.out += '\n';
}

}  // namespace

void encodeSnapshot(const RamState& s, std::string& out) {
  out.clear();
  out.reserve(estimateSnapshotSize(s));
  Encoder e(out, 0, nullptr);
  encode(s, e);
}

namespace {

// The document in pieces of about pieceSize, each handed to `take`; with `reuse`, the configuration
// blocks go to its compressor instead.
void encodeInPieces(const RamState& s, std::string& out, size_t pieceSize,
                    const std::function<void(std::string&)>& take, ConfigReuse* reuse) {
  out.clear();
  out.reserve(pieceSize + pieceSize / 8);
  Encoder e(out, pieceSize, &take, reuse);
  encode(s, e);
}

}  // namespace

void encodeSnapshot(const RamState& s, std::string& out, size_t pieceSize,
                    const std::function<void(std::string&)>& take) {
  encodeInPieces(s, out, pieceSize, take, nullptr);
}

namespace {

void Loader::member(std::string_view name, const View& v, RamState& s) {
  auto& l = *this;
  if (name == "devices") {
    l.object(v, "devices", s.Devices, [&](auto& m, const std::string& k, const View& e) { m[k] = l.record<Device>(e); });
  } else if (name == "folders") {
    l.object(v, "folders", s.Folders, [&](auto& m, const std::string& k, const View& e) {
      if (e.kind() == JsonKind::String) {
        m[k] = e.string();
      } else if (e.kind() != JsonKind::Null) {
        l.fail("folders", e, "text");
      }
    });
  } else if (name == "tags") {
    if (v.kind() == JsonKind::Null) return;
    std::vector<std::string> tags;
    l.strings(v, "tags", tags);
    s.Tags.mut() = std::move(tags);
  } else if (name == "tagDevices") {
    l.object(v, "tagDevices", s.TagDevices,
             [&](auto& m, const std::string& k, const View& e) { l.strings(e, "tagDevices", m[k]); });
  } else if (name == "tagTemplates") {
    l.object(v, "tagTemplates", s.TagTemplates, [&](auto& m, const std::string& k, const View& e) {
      auto& ids = m[k];
      if (e.kind() == JsonKind::Null) return;
      if (e.kind() != JsonKind::Array) return l.fail("tagTemplates", e, "array of numbers");
      e.forEachElement([&](const View& id) {
        if (id.kind() == JsonKind::Int || id.kind() == JsonKind::Uint) {
          ids.push_back(id.int64());
        } else {
          l.fail("tagTemplates", id, "number");
        }
      });
    });
  } else if (name == "deviceConfig") {
    l.object(v, "deviceConfig", s.DeviceConfig, [&](auto& m, const std::string& k, const View& e) { l.configEntry(m, k, e); });
  } else if (name == "deviceError") {
    l.object(v, "deviceError", s.DeviceError, [&](auto& m, const std::string& k, const View& e) {
      if (e.kind() == JsonKind::String) {
        m[k] = std::string(e.string());
      } else if (e.kind() == JsonKind::Null) {
        m[k] = std::nullopt;
      } else {
        l.fail("deviceError", e, "text");
      }
    });
  } else if (name == "deviceStatus") {
    l.object(v, "deviceStatus", s.DeviceStatus,
             [&](auto& m, const std::string& k, const View& e) { m[k] = l.record<DeviceStatus>(e); });
  } else if (name == "deviceVersion") {
    l.object(v, "deviceVersion", s.DeviceVersion,
             [&](auto& m, const std::string& k, const View& e) { m[k] = l.record<DeviceVersion>(e); });
  } else if (name == "deviceFolderErrors") {
    l.object(v, "deviceFolderErrors", s.DeviceFolderErrors, [&](auto& m, const std::string& k, const View& e) {
      l.nestedEntry("deviceFolderErrors", m, k, e, [&](const View& errors, std::vector<FolderError>& list) {
        if (errors.kind() == JsonKind::Null) return;
        if (errors.kind() != JsonKind::Array) return l.fail("deviceFolderErrors", errors, "array");
        errors.forEachElement([&](const View& x) { l.note(readSimdjson(x, list.emplace_back())); });
      });
    });
  } else if (name == "folderDeviceSummary") {
    l.object(v, "folderDeviceSummary", s.FolderDeviceSummary,
             [&](auto& m, const std::string& k, const View& e) { l.summaryEntry(m, k, e); });
  } else if (name == "nextTemplateID") {
    l.number(v, "nextTemplateID", s.NextTemplateID);
  } else if (name == "templates") {
    l.numberedRecords(v, "templates", "template", s.Templates);
  } else if (name == "nextNotificationRuleID") {
    l.number(v, "nextNotificationRuleID", s.NextNotificationRuleID);
  } else if (name == "notificationRules") {
    l.numberedRecords(v, "notificationRules", "notification rule", s.NotificationRules);
  } else if (name == "notificationStates") {
    l.numbered(v, "notificationStates", "notification state", s.NotificationStates,
               [&](const View& e, std::string& slot) {
                 if (e.kind() != JsonKind::String) return l.fail("notificationStates", e, "text");
                 slot = std::string(e.string());
               });
  } else if (name == "nextRolloutID") {
    l.number(v, "nextRolloutID", s.NextRolloutID);
  } else if (name == "rollouts") {
    l.numberedRecords(v, "rollouts", "rollout", s.Rollouts);
  } else if (name == "users") {
    l.object(v, "users", s.Users, [&](auto& m, const std::string& k, const View& e) { m[k] = l.record<User>(e); });
  } else if (name == "resetTokens") {
    // Tokens come back without text, user or time; the next check drops them as expired.
    if (v.kind() == JsonKind::Array) {
      s.ResetTokens.mut().resize(v.size());
    } else if (v.kind() != JsonKind::Null) {
      l.fail("resetTokens", v, "array");
    }
  } else if (name == "revokedSessions") {
    l.object(v, "revokedSessions", s.RevokedSessions, [&](auto& m, const std::string& k, const View& e) {
      if (e.kind() != JsonKind::String) return l.fail("revokedSessions", e, "time");
      auto until = Time::parseRFC3339(e.string());
      if (!until) return l.fail("revokedSessions", e, "time");
      m[k] = until.value();
    });
  } else if (name == "audit") {
    if (v.kind() != JsonKind::Object) return l.fail("audit", v, "object");
    // The last ID given counts once the entries are in: an entry at or below it is taken as one
    // already there.
    int64_t lastID = 0;
    v.forEachMember([&](std::string_view key, const View& member) {
      if (key == "lastID" && (member.kind() == JsonKind::Int || member.kind() == JsonKind::Uint)) {
        lastID = member.int64();
      } else if (key == "entries" && member.kind() == JsonKind::Array) {
        member.forEachElement([&](const View& x) {
          auto entry = readAuditEntry(x);
          if (!entry) return l.note(entry.error());
          s.Audit.append(entry.value());
        });
      }
    });
    s.Audit.setLastID(lastID);
  }
}

}  // namespace

namespace {

// Moves the entries read on their own into their member, in document order; a key given twice
// merges its maps as one reading of the whole member would.
template <class Inner>
void mergeEntries(std::map<std::string, Cow<Inner>>& into, std::map<std::string, Cow<Inner>>& read) {
  for (auto& [key, value] : read) {
    auto& target = into[key];
    if (!value.present()) continue;
    if (!target.present()) {
      target = std::move(value);
      continue;
    }
    auto& merged = target.mut();
    for (auto& [k, v] : value.mut()) merged[k] = std::move(v);
  }
}

// A reading thread: its parser, and its allocations in huge pages (the state and the parsers'
// buffers are hundreds of MB, allocated at once).
struct ReadingThread {
  HugePageArena arena;
  simdjson::dom::parser parser;
};

// Reads the pieces the splitter found, a batch at a time, into the state: what one reading of the
// whole document would make. A large snapshot is read in pieces on every core rather than as one
// tree (which would be built single-threaded in hundreds of megabytes of fresh memory): each piece
// is parsed by its thread's parser, whose buffers are reused from piece to piece.
class PieceReader {
 public:
  explicit PieceReader(RamState& s) : s_(s) {}
  // Reads one batch on every core; the error is a piece's JSON error, which ends the reading.
  Error read(const std::vector<SnapshotPiece>& pieces);
  // The first member that did not fit, in document order, once every batch is read.
  Error finish(const SnapshotSplitter& split);

 private:
  RamState& s_;
  Error firstMisfit_;
};

Error PieceReader::read(const std::vector<SnapshotPiece>& pieces) {
  // Tasks: each whole member (all the occurrences of a name, in order, since they fill the same
  // state member), and each entry read on its own. They run largest first, so that the last to
  // finish are small ones and a thread's parser, sized by its first piece, rarely grows again
  // (each growth maps fresh buffers).
  std::vector<std::vector<size_t>> tasks;
  std::map<std::string_view, size_t> memberTask;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].entry) {
      tasks.push_back({i});
      continue;
    }
    auto [it, added] = memberTask.emplace(pieces[i].member, tasks.size());
    if (added) tasks.emplace_back();
    tasks[it->second].push_back(i);
  }
  auto size = [&](const std::vector<size_t>& task) {
    size_t n = 0;
    for (size_t i : task) n += pieces[i].text.size();
    return n;
  };
  std::stable_sort(tasks.begin(), tasks.end(), [&](const auto& a, const auto& b) { return size(a) > size(b); });

  // By piece: its type errors, its JSON error, what an entry read.
  std::vector<Loader> loaders(pieces.size());
  std::vector<simdjson::error_code> syntax(pieces.size(), simdjson::SUCCESS);
  std::vector<ConfigEntries> configs(pieces.size());
  std::vector<SummaryEntries> summaries(pieces.size());
  onEveryCoreWith<ReadingThread>(tasks.size(), [&](ReadingThread& thread, size_t t) {
    simdjson::dom::parser& parser = thread.parser;
    for (size_t i : tasks[t]) {
      const SnapshotPiece& p = pieces[i];
      simdjson::dom::element root;
      // The rest of the text and its padding follow the piece, so it is parsed where it lies.
      if ((syntax[i] = parser.parse(p.text.data(), p.text.size(), false).get(root))) continue;
      View value(root);
      if (!p.entry) {
        loaders[i].member(p.member, value, s_);
      } else if (p.member == "deviceConfig") {
        loaders[i].configEntry(configs[i], *p.entry, value);
      } else {
        loaders[i].summaryEntry(summaries[i], *p.entry, value);
      }
    }
  });
  for (auto e : syntax) {
    if (e) return simdjsonError(e);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].entry) continue;
    if (pieces[i].member == "deviceConfig") {
      mergeEntries(s_.DeviceConfig.mut(), configs[i]);
    } else {
      mergeEntries(s_.FolderDeviceSummary.mut(), summaries[i]);
    }
  }
  for (const auto& l : loaders) {
    if (l.first && !firstMisfit_) firstMisfit_ = l.first;
  }
  return Error();
}

Error PieceReader::finish(const SnapshotSplitter& split) {
  // A member read by entry is present even without entries, as one read whole would be.
  if (split.configsByEntry()) s_.DeviceConfig.mut();
  if (split.summariesByEntry()) s_.FolderDeviceSummary.mut();
  return firstMisfit_;
}

// A document whose text is split a window at a time, the window's memory reused for the next.
// Windows of a few dozen MB keep the threads' batches large while the document (hundreds of MB for
// a large fleet) is never inflated whole: its fresh pages were most of a 10,000-device load. (Reading
// one window's pieces while the next is inflated and split was measured slower on two cores.)
constexpr size_t kWindowSize = 24 << 20;

Error readWindows(std::string_view stream, RamState& s, Error& misfit) {
  GzipReader gzip(stream);
  SnapshotSplitter splitter;
  PieceReader reader(s);
  std::vector<SnapshotPiece> pieces;
  size_t capacity = 0;
  std::unique_ptr<char[]> window;
  size_t held = 0;  // the start of a piece that was not whole in the last window
  for (;;) {
    if (capacity < held + GzipReader::kLeastRoom) {
      // The first window, or a piece longer than a window: room for it to grow.
      size_t larger = std::max({kWindowSize, 2 * capacity, held + GzipReader::kLeastRoom});
      auto bytes = std::make_unique_for_overwrite<char[]>(larger + simdjson::SIMDJSON_PADDING);
      if (held) std::memcpy(bytes.get(), window.get(), held);
      window = std::move(bytes);
      capacity = larger;
    }
    auto read = gzip.read(window.get() + held, capacity - held);
    if (!read) return read.error();
    const bool last = *read == 0;
    std::string_view text(window.get(), held + *read);
    pieces.clear();
    auto split = splitter.split(text, last, pieces);
    if (!split) return split.error();
    if (Error e = reader.read(pieces)) return e;
    if (last) break;
    held = text.size() - *split;
    std::memmove(window.get(), window.get() + *split, held);
  }
  misfit = reader.finish(splitter);
  return Error();
}

// A stream whose data is not whole JSON loads nothing, as decodeSnapshot; members that do not fit
// are left out, and the first is the error.
Error readSnapshotStream(std::string_view stream, RamState& s) {
  Error misfit;
  if (Error broken = readWindows(stream, s, misfit)) {
    s = RamState();
    return broken;
  }
  return misfit;
}

}  // namespace

Error decodeSnapshot(std::string_view json, RamState& s) {
  HugePageArena arena;
  SnapshotSplitter splitter;
  std::vector<SnapshotPiece> pieces;
  auto split = splitter.split(json, true, pieces);
  if (!split) return split.error();
  PieceReader reader(s);
  if (Error e = reader.read(pieces)) {
    s = RamState();
    return e;
  }
  return reader.finish(splitter);
}

Error writeSnapshotFile(const std::string& path, const RamState& state, SnapshotCache* cache) {
  const std::string tmp = path + ".tmp";
  auto file = FileWriter::create(tmp, 0666);
  if (!file) return file.error();
  std::string text;
  // Each piece is compressed while the next is encoded, and goes to the file once compressed.
  GzipPipeline gzip([&](std::string_view member) { return file->append(member); });
  std::optional<ConfigReuse> reuse;
  if (cache) reuse.emplace(ConfigReuse{*cache, {}, gzip});
  encodeInPieces(state, text, kSnapshotPieceSize, [&](std::string& piece) { gzip.add(piece); },
                 reuse ? &*reuse : nullptr);
  gzip.add(text);
  Error written = gzip.finish();
  // Every block is complete once finish() returns, the write failed or not.
  if (cache) *cache = std::move(reuse->next);
  if (written) return written;
  if (Error e = file->close(true)) return e;

  // Keep the snapshot being replaced as .0; there is none before the first write.
  const std::string previous = path + ".0";
  const std::string previousTmp = previous + ".tmp";
  ::unlink(previousTmp.c_str());
  if (::link(path.c_str(), previousTmp.c_str()) == 0) ::rename(previousTmp.c_str(), previous.c_str());

  if (::rename(tmp.c_str(), path.c_str()) != 0) return osError("rename", tmp, errno);
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

LoadedSnapshot loadSnapshotFile(const std::string& path) {
  HugePageArena arena;
  LoadedSnapshot out;
  auto data = readFile(path);
  if (!data) {
    out.found = fileExists(path);
    if (out.found) out.error = data.error();
    return out;
  }
  out.found = true;
  out.error = readSnapshotStream(*data, out.state);
  return out;
}

}  // namespace pernu
