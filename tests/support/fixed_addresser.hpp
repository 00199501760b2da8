#pragma once

#include "engine/addresser.hpp"

namespace pernu::testing {

// Resolves every device to the same record.
class FixedAddresser : public addresser {
 public:
  Device device;
  asio::awaitable<Result<Device>> Resolve(std::string) override { co_return device; }
};

}  // namespace pernu::testing
