/*
 * Converts a device configuration between its record and the in-memory store's form: the text is
 * deflated on the way in and inflated on the way out, the other fields carried over as they are.
 */
#include "storage/memory/stored_configuration.hpp"

#include <stdexcept>

#include "storage/gzip.hpp"

namespace pernu {

StoredConfiguration storedConfiguration(const DeviceConfiguration& record) {
  // Size is taken before deflating; inflateText needs it on the way back.
  return {record.Device, record.Stage,     deflateText(record.Configuration), record.Configuration.size(),
          record.Hash,   record.CreatedAt, record.UpdatedAt};
}

DeviceConfiguration deviceConfiguration(const StoredConfiguration& stored) {
  auto text = inflateText(stored.Deflated, stored.Size);
  // The store deflated it itself: only damaged memory would fail here.
  if (!text) throw std::logic_error("stored configuration of " + stored.Device + ": " + text.error().text());
  return {stored.Device, stored.Stage, std::move(text).value(), stored.Hash, stored.CreatedAt, stored.UpdatedAt};
}

}  // namespace pernu
