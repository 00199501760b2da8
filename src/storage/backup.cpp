#include "storage/backup.hpp"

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
  auto admin = store.GetUser("admin");
  backup.Users.push_back(admin ? std::move(admin).value() : User{});
  return writeFile(path, gzipCompress(encodeProto(backup)), 0666);
}

}  // namespace pernu
