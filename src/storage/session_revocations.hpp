#pragma once

#include <string>

#include "core/result.hpp"
#include "core/time.hpp"

namespace pernu {

// Sessions that live entirely in their cookies are ended by remembering their IDs until the cookies
// would have expired anyway: every copy of an ended session's cookie is refused from then on.
class SessionRevocations {
 public:
  virtual ~SessionRevocations() = default;
  virtual Error RevokeSession(const std::string& sessionID, Time until) = 0;
  // True also when the answer cannot be had.
  virtual bool SessionRevoked(const std::string& sessionID) = 0;
};

}  // namespace pernu
