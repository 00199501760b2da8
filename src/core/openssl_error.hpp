#pragma once

#include <string_view>

#include "core/error.hpp"

namespace pernu {

// An error made of the context and the reason of OpenSSL's most recent failure; clears its queue.
Error openSSLError(std::string_view context);

}  // namespace pernu
