/*
 * Maps nlohmann's value types to JsonKind, and JsonKind to the words used in error messages.
 * Integers keep their signedness, so that a reader can pick the getter that holds the value.
 */
#include "core/json_view.hpp"

namespace pernu {

std::string_view jsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "bool";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
    default: return "number";
  }
}

JsonKind NlohmannView::kind() const {
  using T = nlohmann::json::value_t;
  switch (j_.type()) {
    case T::boolean: return JsonKind::Bool;
    case T::number_integer: return JsonKind::Int;
    // The parser stores 5 as unsigned and -5 as signed, so integer fields have to accept both
    // kinds.
    case T::number_unsigned: return JsonKind::Uint;
    case T::number_float: return JsonKind::Double;
    case T::string: return JsonKind::String;
    case T::array: return JsonKind::Array;
    case T::object: return JsonKind::Object;
    default: return JsonKind::Null;
  }
}

}  // namespace pernu
