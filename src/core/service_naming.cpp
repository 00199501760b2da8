/*
 * Derives short display names from run-time type information, adding the instance's address where
 * the type name alone may be ambiguous. The tables behind nameOf last as long as the process and
 * are guarded by one mutex, so its answer depends on earlier calls.
 */
#include "core/service_naming.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace pernu {

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  while (!name.empty() && (name.back() == '*' || name.back() == ' ')) name.pop_back();
  // Drop the namespaces, but not those inside template arguments.
  auto args = name.find('<');
  // Searches backwards from the '<': a::Box<b::C> becomes Box<b::C>. Without one, args is npos and
  // the whole name is searched.
  auto scope = name.rfind("::", args);
  if (scope != std::string::npos) name.erase(0, scope + 2);
  return name;
}

std::string nameOf(const void* instance, const std::type_info& type) {
  static std::mutex mu;
  static std::set<std::pair<const void*, std::string>> seen;
  static std::map<std::string, unsigned> countPerType;

  std::string name = typeName(type);
  bool namedBefore;
  unsigned count;
  {
    std::lock_guard lock(mu);
    // A pair already in the set is not inserted again, so naming an instance repeatedly counts it
    // once.
    namedBefore = !seen.emplace(instance, name).second;
    if (!namedBefore) ++countPerType[name];
    count = countPerType[name];
  }
  // A sole instance gets its address on the first call and the short form from the second on,
  // until another of its type is named.
  if (count == 1 && namedBefore) return "[" + name + "]";
  char address[32];
  std::snprintf(address, sizeof address, "%p", instance);
  return "[" + name + "@" + address + "]";
}

}  // namespace pernu
