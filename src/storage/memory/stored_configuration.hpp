#pragma once

#include <string>

#include "storage/records.hpp"

namespace pernu {

// A device configuration as the in-memory store holds it: the text deflated (configuration texts
// are most of a fleet's data, and their JSON shrinks to about a quarter), the rest as the record
// has it.
struct StoredConfiguration {
  std::string Device;
  std::string Stage;
  std::string Deflated;  // the configuration text
  size_t Size = 0;       // of the text
  std::string Hash;
  Time CreatedAt, UpdatedAt;
};

StoredConfiguration storedConfiguration(const DeviceConfiguration& record);
DeviceConfiguration deviceConfiguration(const StoredConfiguration& stored);

}  // namespace pernu
