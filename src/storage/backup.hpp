#pragma once

#include <string>

#include "core/error.hpp"
#include "storage/db.hpp"

namespace pernu {

// Writes the devices, the templates and the "admin" user of the store, with the version and the
// time, as a gzip-compressed protobuf Backup record. A failed read of the devices or templates fails
// the backup; a missing "admin" user is written as an empty record.
Error createBackup(const std::string& path, db& store);

struct RestoredCounts {
  size_t devices = 0, templates = 0, users = 0;
};

// Loads a file written by createBackup into the store. A store that already holds devices or
// templates is refused unless `force`, which writes the backup over records with the same keys.
Result<RestoredCounts> restoreBackup(const std::string& path, db& store, bool force);

}  // namespace pernu
