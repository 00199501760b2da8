#pragma once

#include <string>
#include <typeinfo>

namespace pernu {

// The name of a type without namespaces or pointer marks: "statusPoller".
std::string typeName(const std::type_info& type);

template <class T>
std::string typeName(const T& value) {
  return typeName(typeid(value));
}

// "[statusPoller]" when exactly one instance of the type has ever been named and this one was
// named before; otherwise "[statusPoller@0x7f...]". The table of instances is shared by all
// threads and never shrinks.
std::string nameOf(const void* instance, const std::type_info& type);

template <class T>
std::string nameOf(const T& value) {
  return nameOf(static_cast<const void*>(&value), typeid(value));
}

}  // namespace pernu
