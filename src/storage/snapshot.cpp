/*
 * Turns the in-memory state into one gzip-compressed JSON document on disk and back. Saving
 * encodes the state, compresses the text and swaps it into place through temporary names; loading
 * reads, decompresses and parses the file, then hands the tree to decodeSnapshot. The encoder
 * writes null for a member that is not present, and the decoder passes over members that are
 * missing or null. Decoding carries on past values that do not fit, with Loader keeping the first
 * error, so a state can come back partly filled together with an error.
 */
#include "storage/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_parse.hpp"
#include "storage/gzip.hpp"
#include "storage/record_json.hpp"

namespace pernu {
namespace {

// Writing ------------------------------------------------------------------------------------------

template <class T>
void writeRecordPtr(JsonWriter& w, const Shared<T>& p) {
  // An empty pointer becomes null instead of being left out, so its key stays in the document.
  if (p) {
    writeJson(w, *p);
  } else {
    w.null();
  }
}

// Writes a member map; `value` writes one entry's value.
template <class Map, class F>
void writeMap(JsonWriter& w, const Cow<Map>& map, F value) {
  // Absent and empty stay distinct in the text: an absent map gives null, an empty one {}.
  if (!map.present()) return w.null();
  w.beginObject();
  for (const auto& [key, v] : map.get()) {
    w.key(key);
    value(v);
  }
  w.endObject();
}

void writeStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

void writeFolderErrors(JsonWriter& w, const std::vector<FolderError>& errors) {
  // No errors are written as null, which decodeSnapshot reads back as a folder entry with an empty
  // list.
  if (errors.empty()) return w.null();
  w.beginArray();
  for (const auto& e : errors) writeJson(w, e);
  w.endArray();
}

// Reading ------------------------------------------------------------------------------------------

struct Loader {
  // The first problem met. Later ones are dropped, but they do not stop the loading.
  Error first;

  void fail(const std::string& member, const nlohmann::json& value, const char* want) {
    if (!first) {
      first = Error::make("json: cannot unmarshal " + std::string(jsonTypeName(value)) + " into snapshot member " +
                          member + " of type " + want);
    }
  }
  void note(const Error& e) {
    if (e && !first) first = e;
  }

  // An object member whose entries `entry` reads; null leaves the member absent.
  template <class Map, class F>
  void object(const nlohmann::json& doc, const char* name, Cow<Map>& out, F entry) {
    // A missing member and a null one are treated alike: out is not touched. What a null entry
    // inside the object means is left to the entry callback.
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return;
    if (!it->is_object()) return fail(name, *it, "object");
    Map& map = out.mut();
    for (const auto& [key, value] : it->items()) entry(map, key, value);
  }

  template <class T>
  Shared<T> record(const nlohmann::json& value) {
    // The record is returned even when readJson reports an error, so the entry is still created
    // with whatever was read, and the pointer is never empty.
    auto r = std::make_shared<T>();
    note(readJson(value, *r));
    return r;
  }

  // Appends to out and skips entries of the wrong type one by one: ["a", 1, "b"] yields a and b,
  // plus an error for the 1. Null reads as no entries.
  void strings(const nlohmann::json& value, const std::string& where, std::vector<std::string>& out) {
    if (value.is_null()) return;
    if (!value.is_array()) return fail(where, value, "array of text");
    for (const auto& e : value) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        fail(where, e, "text");
      }
    }
  }
};

}  // namespace

// Each key below is followed by exactly one value on every branch, null included; a new member
// must keep to this or the object is no longer well formed.
std::string encodeSnapshot(const RamState& s) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();

  w.key("devices");
  writeMap(w, s.Devices, [&](const auto& d) { writeRecordPtr(w, d); });
  w.key("folders");
  writeMap(w, s.Folders, [&](const std::string& label) { w.string(label); });
  w.key("tags");
  if (s.Tags.present()) {
    writeStrings(w, s.Tags.get());
  } else {
    w.null();
  }
  w.key("tagDevices");
  writeMap(w, s.TagDevices, [&](const auto& ids) { writeStrings(w, ids); });
  w.key("tagTemplates");
  writeMap(w, s.TagTemplates, [&](const std::vector<int64_t>& ids) {
    w.beginArray();
    for (int64_t id : ids) w.integer(id);
    w.endArray();
  });
  w.key("deviceConfig");
  writeMap(w, s.DeviceConfig, [&](const auto& stages) {
    writeMap(w, stages, [&](const auto& c) { writeRecordPtr(w, c); });
  });
  w.key("deviceError");
  writeMap(w, s.DeviceError, [&](const std::optional<std::string>& e) {
    // A device without error text keeps its key with null, which sets it apart from a device that
    // has no entry at all.
    if (e) {
      w.string(*e);
    } else {
      w.null();
    }
  });
  w.key("deviceStatus");
  writeMap(w, s.DeviceStatus, [&](const auto& st) { writeRecordPtr(w, st); });
  w.key("deviceVersion");
  writeMap(w, s.DeviceVersion, [&](const auto& v) { writeRecordPtr(w, v); });
  w.key("deviceFolderErrors");
  writeMap(w, s.DeviceFolderErrors, [&](const auto& folders) {
    writeMap(w, folders, [&](const std::vector<FolderError>& errors) { writeFolderErrors(w, errors); });
  });
  w.key("folderDeviceSummary");
  writeMap(w, s.FolderDeviceSummary, [&](const auto& devices) {
    writeMap(w, devices, [&](const auto& summary) { writeRecordPtr(w, summary); });
  });
  w.key("nextTemplateID");
  w.integer(s.NextTemplateID);

  w.key("templates");
  if (s.Templates.present()) {
    // Keys are ordered as text: "10" before "9".
    std::map<std::string, const Shared<Template>*> byText;
    // Only the address of each record pointer is kept, so the template map must not change until
    // the loop below has run.
    for (const auto& [id, t] : s.Templates.get()) byText.emplace(std::to_string(id), &t);
    w.beginObject();
    for (const auto& [key, t] : byText) {
      w.key(key);
      writeRecordPtr(w, *t);
    }
    w.endObject();
  } else {
    w.null();
  }
  w.key("users");
  writeMap(w, s.Users, [&](const auto& u) { writeRecordPtr(w, u); });
  w.key("resetTokens");
  if (s.ResetTokens.present()) {
    w.beginArray();
    // Only the number of tokens is recorded, none of their contents: three tokens give [{},{},{}].
    for (size_t i = 0; i < s.ResetTokens.get().size(); ++i) {
      w.beginObject();
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
  out += '\n';
  return out;
}

// Members missing from doc keep what s already holds, and lists such as those of tagDevices are
// appended to, so s should start out empty, as it does in loadSnapshotFile. A returned error does
// not mean that nothing was loaded.
Error decodeSnapshot(const nlohmann::json& doc, RamState& s) {
  if (!doc.is_object()) return Error::make("snapshot is not a JSON object");
  Loader l;
  l.object(doc, "devices", s.Devices, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    m[k] = l.record<Device>(v);
  });
  l.object(doc, "folders", s.Folders, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    // A null label creates no entry, unlike deviceError below, where null is a value of its own.
    if (v.is_string()) {
      m[k] = v.get<std::string>();
    } else if (!v.is_null()) {
      l.fail("folders", v, "text");
    }
  });
  if (auto it = doc.find("tags"); it != doc.end() && !it->is_null()) {
    // Collected aside first, so that the old list is replaced whole rather than added to.
    std::vector<std::string> tags;
    l.strings(*it, "tags", tags);
    s.Tags.mut() = std::move(tags);
  }
  l.object(doc, "tagDevices", s.TagDevices, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    // m[k] creates the entry before the value is looked at, so a tag whose value is null or of the
    // wrong type still appears, with no devices added.
    l.strings(v, "tagDevices", m[k]);
  });
  l.object(doc, "tagTemplates", s.TagTemplates, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    auto& ids = m[k];
    if (v.is_null()) return;
    if (!v.is_array()) return l.fail("tagTemplates", v, "array of numbers");
    for (const auto& e : v) {
      // Holds for signed and unsigned integers alike, but not for a number written with a
      // fraction, such as 3.0.
      if (e.is_number_integer()) {
        ids.push_back(e.get<int64_t>());
      } else {
        l.fail("tagTemplates", e, "number");
      }
    }
  });
  l.object(doc, "deviceConfig", s.DeviceConfig, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    auto& stages = m[k];
    if (v.is_null()) return;
    if (!v.is_object()) return l.fail("deviceConfig", v, "object");
    for (const auto& [stage, c] : v.items()) stages.mut()[stage] = l.record<DeviceConfiguration>(c);
  });
  l.object(doc, "deviceError", s.DeviceError, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    if (v.is_string()) {
      m[k] = v.get<std::string>();
    } else if (v.is_null()) {
      m[k] = std::nullopt;
    } else {
      l.fail("deviceError", v, "text");
    }
  });
  l.object(doc, "deviceStatus", s.DeviceStatus, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    m[k] = l.record<DeviceStatus>(v);
  });
  l.object(doc, "deviceVersion", s.DeviceVersion, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    m[k] = l.record<DeviceVersion>(v);
  });
  l.object(doc, "deviceFolderErrors", s.DeviceFolderErrors,
           [&](auto& m, const std::string& k, const nlohmann::json& v) {
             auto& folders = m[k];
             if (v.is_null()) return;
             if (!v.is_object()) return l.fail("deviceFolderErrors", v, "object");
             auto& fm = folders.mut();
             for (const auto& [folder, errors] : v.items()) {
               auto& list = fm[folder];
               if (errors.is_null()) continue;
               if (!errors.is_array()) {
                 l.fail("deviceFolderErrors", errors, "array");
                 continue;
               }
               // The element is added before it is read, so one that fails to read still takes up
               // its place in the list.
               for (const auto& e : errors) l.note(readJson(e, list.emplace_back()));
             }
           });
  l.object(doc, "folderDeviceSummary", s.FolderDeviceSummary,
           [&](auto& m, const std::string& k, const nlohmann::json& v) {
             auto& devices = m[k];
             if (v.is_null()) return;
             if (!v.is_object()) return l.fail("folderDeviceSummary", v, "object");
             for (const auto& [device, summary] : v.items()) {
               devices.mut()[device] = l.record<DeviceFolderSummary>(summary);
             }
           });
  // When the member is missing, null or not an integer, the counter that s came with stays.
  if (auto it = doc.find("nextTemplateID"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      s.NextTemplateID = it->get<int64_t>();
    } else {
      l.fail("nextTemplateID", *it, "number");
    }
  }
  l.object(doc, "templates", s.Templates, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    // The whole key has to be used up: "12" gives 12, "12a" stops early, and an empty key or one
    // beyond 64 bits sets ec. Such a template is skipped and loading goes on.
    if (ec != std::errc() || end != k.data() + k.size()) {
      l.note(Error::make("json: template key " + k + " is not a number"));
      return;
    }
    m[id] = l.record<Template>(v);
  });
  l.object(doc, "users", s.Users, [&](auto& m, const std::string& k, const nlohmann::json& v) {
    m[k] = l.record<User>(v);
  });
  // Tokens come back without text, user or time; the next check drops them as expired.
  if (auto it = doc.find("resetTokens"); it != doc.end() && !it->is_null()) {
    if (it->is_array()) {
      s.ResetTokens.mut().resize(it->size());
    } else {
      l.fail("resetTokens", *it, "array");
    }
  }
  return l.first;
}

Error writeSnapshotFile(const std::string& path, const RamState& state) {
  const std::string tmp = path + ".tmp";
  // The sync has to come before the rename below; otherwise a crash could leave path naming a file
  // whose data never reached the disk. A failure here leaves path and path.0 as they were.
  if (Error e = writeFile(tmp, gzipCompress(encodeSnapshot(state)), 0666, {.sync = true})) return e;

  // Keep the snapshot being replaced as .0; there is none before the first write.
  const std::string previous = path + ".0";
  // A leftover of this name must go first, because link() refuses a target that exists.
  const std::string previousTmp = previous + ".tmp";
  ::unlink(previousTmp.c_str());
  // The link gives the current file a second name, so path exists throughout; renaming it to
  // path.0 would leave a gap without any snapshot. A failure only costs the backup and does not
  // stop the write.
  if (::link(path.c_str(), previousTmp.c_str()) == 0) ::rename(previousTmp.c_str(), previous.c_str());

  // rename() replaces path in one step: whoever opens it gets either the old snapshot or the new
  // one. If it fails, path still holds the old one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return osError("rename", tmp, errno);
  // The directory part of path: "data/snap" gives "data", and a bare "snap" gives an empty text,
  // opened as "." below.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // The new names are entries of the directory, so it is synced too, for the renames to survive a
  // power loss. Failing to open it is not reported, as the new snapshot is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

LoadedSnapshot loadSnapshotFile(const std::string& path) {
  LoadedSnapshot out;
  auto data = readFile(path);
  if (!data) {
    // A failed read is split in two: without a file, found is false and there is no error; a file
    // that exists but cannot be read gives found with the reason.
    out.found = fileExists(path);
    if (out.found) out.error = data.error();
    return out;
  }
  out.found = true;
  auto json = gzipDecompress(*data);
  if (!json) {
    out.error = json.error();
    return out;
  }
  auto doc = parseJson(*json);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  // The state is filled as far as the document allows, so a caller has to look at error before
  // taking it for complete.
  out.error = decodeSnapshot(*doc, out.state);
  return out;
}

}  // namespace pernu
