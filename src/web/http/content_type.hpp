#pragma once

#include <string>
#include <string_view>

namespace pernu::web {

// The content type of a body that names none, from its first 512 bytes: HTML, XML, PDF, the
// common images, plain text (UTF-8) or else application/octet-stream.
std::string sniffContentType(std::string_view body);

// The content type of a file name's extension; empty when the extension is unknown.
std::string contentTypeByExtension(std::string_view fileName);

}  // namespace pernu::web
