#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pernu {

struct PemBlock {
  std::string type;     // "CERTIFICATE"
  std::string headers;  // "Name: value" lines, each ending in a line break
  std::string bytes;
};

// The PEM text of one block: BEGIN line, headers and a blank line when there are any, base64 in
// lines of 64 characters, END line.
std::string encodePem(const PemBlock& block);
// Every PEM block of the text, in order; text around and between blocks is skipped. An error means
// a block was found but could not be read.
Result<std::vector<PemBlock>> decodePem(std::string_view text);

}  // namespace pernu
