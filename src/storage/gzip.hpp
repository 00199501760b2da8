#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pernu {

// A gzip stream (default compression level) of the data.
std::string gzipCompress(std::string_view data);
// The data of a gzip stream (one or more members); an error for a bad header, corrupt data or a
// stream that ends early.
Result<std::string> gzipDecompress(std::string_view stream);

}  // namespace pernu
