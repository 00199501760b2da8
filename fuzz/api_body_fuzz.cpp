// The API's request body decoders take any bytes to a value or an error, never a crash; a record
// that decodes writes a form that decodes to the same form again. Built once per body kind:
// PERNU_FUZZ_BODY is device, template, folder, login or user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/record_json.hpp"
#include "web/http/string_members.hpp"

namespace {

template <class R>
void decodeRecord(const std::string& body) {
  auto record = pernu::recordFromJson<R>(body);
  if (!record) return;
  std::string written = pernu::toJson(*record);
  auto again = pernu::recordFromJson<R>(written);
  if (!again || pernu::toJson(*again) != written) std::abort();
}

void decodeMembers(const std::string& body, std::initializer_list<const char*> names) {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string*> wanted;
  for (const char* n : names) wanted[n] = &values[n];
  (void)pernu::web::readStringMembers(body, wanted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
#define PERNU_BODY_IS(kind) (std::string_view(PERNU_FUZZ_BODY) == kind)
  if (PERNU_BODY_IS("device")) decodeRecord<pernu::Device>(body);
  if (PERNU_BODY_IS("template")) decodeRecord<pernu::Template>(body);
  if (PERNU_BODY_IS("folder")) decodeRecord<pernu::FolderLabel>(body);
  if (PERNU_BODY_IS("login")) decodeMembers(body, {"username", "password", "token"});
  if (PERNU_BODY_IS("user")) decodeMembers(body, {"name", "email", "password"});
  return 0;
}
