#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

#include "storage/record_schema.hpp"

namespace pernu {

// The Protocol Buffers encoding of a record (messages of db.proto): zero fields left out, times
// always written, fields in ascending number order, map entries in key order.
#define PERNU_DECLARE_PROTO(R) std::string encodeProto(const R& record);
PERNU_FOR_EACH_RECORD(PERNU_DECLARE_PROTO)
#undef PERNU_DECLARE_PROTO

// A Backup record from its encoding; times in the server's local zone.
Result<Backup> decodeBackup(std::string_view bytes);

}  // namespace pernu
