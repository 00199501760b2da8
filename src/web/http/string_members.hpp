#pragma once

#include <map>
#include <string>

#include "core/result.hpp"

namespace pernu::web {

// Reads the string members of a JSON object body whose keys match the wanted names without regard
// to case (the last one wins); other keys are ignored. Fails when the body is not an object or a
// wanted member is neither a string nor null. The login and current-user bodies are read this way.
Error readStringMembers(const std::string& body, std::map<std::string, std::string*> wanted);

}  // namespace pernu::web
