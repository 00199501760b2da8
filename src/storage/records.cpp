/*
 * Forms the host:port text of a device, compares devices by content without their times, and
 * brings string lists into sorted form without repeats.
 */
#include "storage/records.hpp"

#include <algorithm>

namespace pernu {

std::string Device::Address() const {
  if (APIAddress.empty() || APIPort == 0) return "";
  std::string host = APIAddress.find(':') != std::string::npos ? "[" + APIAddress + "]" : APIAddress;
  return host + ":" + std::to_string(APIPort);
}

bool Device::Equal(const Device& o) const {
  return DeviceID == o.DeviceID && APIKey == o.APIKey && APIPort == o.APIPort && APIAddress == o.APIAddress &&
         Label == o.Label && Tags == o.Tags;
}

void uniqueSortedStrings(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  // unique drops only neighbouring repeats, so the sort has to come first.
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace pernu
