/*
 * Carries a store's records to a single compressed file and back. Saving gathers them into one
 * Backup, encodes it and compresses the result; restoring reverses those steps. The file is read
 * and decoded in full before the store is touched, so a damaged one changes nothing. The write
 * itself goes through the audit trail.
 */
#include "storage/backup.hpp"

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/version.hpp"
#include "storage/gzip.hpp"
#include "storage/record_proto.hpp"

namespace pernu {

Error createBackup(const std::string& path, db& store) {
  Backup backup;
  backup.Version = std::string(kVersion);
  backup.Created = Time::now();
  auto devices = store.ListDevices();
  if (!devices) return Error::wrap(devices.error(), "listing devices");
  backup.Devices = std::move(devices).value();
  auto templates = store.ListTemplates();
  if (!templates) return Error::wrap(templates.error(), "listing templates");
  backup.Templates = std::move(templates).value();
  auto rules = store.ListNotificationRules();
  if (!rules) return Error::wrap(rules.error(), "listing notification rules");
  backup.NotificationRules = std::move(rules).value();
  // A failed read does not stop the backup: an empty User takes the place, which restoreBackup
  // recognizes by its empty Username.
  auto admin = store.GetUser("admin");
  backup.Users.push_back(admin ? std::move(admin).value() : User{});
  return writeFile(path, gzipCompress(encodeProto(backup)), 0666);
}

Result<RestoredCounts> restoreBackup(const std::string& path, db& store, bool force) {
  auto file = readFile(path);
  if (!file) return file.error();
  auto bytes = gzipDecompress(*file);
  if (!bytes) return Error::wrap(bytes.error(), "reading " + path);
  auto backup = decodeBackup(*bytes);
  if (!backup) return Error::wrap(backup.error(), "reading " + path);
  // Users do not count as content here, so a store holding only its administrator account can be
  // restored into without force.
  if (!force) {
    auto devices = store.ListDevices();
    if (!devices) return Error::wrap(devices.error(), "listing devices");
    auto templates = store.ListTemplates();
    if (!templates) return Error::wrap(templates.error(), "listing templates");
    if (!devices->empty() || !templates->empty()) {
      return Error::make("the store already holds " + std::to_string(devices->size()) + " devices and " +
                         std::to_string(templates->size()) +
                         " templates; --restore-force writes the backup over them");
    }
  }
  // The counts come from the file, not from the store afterwards. Users start at 0 because the
  // placeholder must be left out: a backup whose only user has no name reports 0 users.
  RestoredCounts counts{backup->Devices.size(), backup->Templates.size(), 0};
  for (const auto& u : backup->Users) counts.users += u.Username.empty() ? 0 : 1;
  AuditEntry entry{.Actor = "restore", .Action = "backup.restored", .Target = path};
  entry.Details = nlohmann::json({{"devices", counts.devices},
                                  {"templates", counts.templates},
                                  {"users", counts.users},
                                  {"force", force}})
                      .dump();
  // Restore runs inside Audited so that the entry is kept exactly when the records are; a failed
  // restore returns its error and leaves no entry.
  if (Error e = store.Audited(entry, [&] { return store.Restore(*backup); })) return e;
  return counts;
}

}  // namespace pernu
