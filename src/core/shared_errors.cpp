/*
 * Defines the error values that callers compare by identity, one accessor function each, and the
 * check of a template operation's name against the header's list.
 */
#include "core/shared_errors.hpp"

#include <algorithm>

namespace pernu::errors {

// The function-local static is built on the first call, under the language's thread-safe
// initialisation, and later calls return that same object.
#define PERNU_SHARED_ERROR(fn, text)           \
  const Error& fn() {                          \
    static const Error value = Error::make(text); \
    return value;                              \
  }

PERNU_SHARED_ERROR(noDiscoveryResults, "no discovery results")
PERNU_SHARED_ERROR(noSuchMethod, "no such method")
PERNU_SHARED_ERROR(badRequest, "bad request")
PERNU_SHARED_ERROR(forbidden, "Forbidden")
PERNU_SHARED_ERROR(notFound, "not found")
PERNU_SHARED_ERROR(conflict, "conflict")
PERNU_SHARED_ERROR(passwordTooShort, "password too short")
PERNU_SHARED_ERROR(invalidAttributeType, "invalid attribute type")
PERNU_SHARED_ERROR(remove, "remove")
PERNU_SHARED_ERROR(startingUp, "starting up")
PERNU_SHARED_ERROR(unknownOperation, "unknown operation; valid operations are `remove` and `set`")

#undef PERNU_SHARED_ERROR

bool isTemplateOperation(std::string_view op) {
  // The match is exact and case-sensitive: "set" is found, "Set" and "" are not.
  // unknownOperation's text spells out the same names by hand, so change both together.
  return std::find(kTemplateOperations.begin(), kTemplateOperations.end(), op) != kTemplateOperations.end();
}

}  // namespace pernu::errors
