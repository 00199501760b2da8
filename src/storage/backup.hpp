#pragma once

#include <string>

#include "core/error.hpp"
#include "storage/db.hpp"

namespace pernu {

// Writes the devices, the templates and the "admin" user of the store, with the version and the
// time, as a gzip-compressed protobuf Backup record. A failed read of the devices or templates fails
// the backup; a missing "admin" user is written as an empty record.
Error createBackup(const std::string& path, db& store);

}  // namespace pernu
