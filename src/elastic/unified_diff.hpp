#pragma once

#include <string>
#include <string_view>

namespace pernu {

// The unified diff of two texts, line by line, with `context` unchanged lines around each change
// and hunks closer than twice that merged: "--- oldName", "+++ newName", then "@@ -a,b +c,d @@"
// hunks. Empty when the texts have the same lines. A last line without a newline counts as a line.
std::string unifiedDiff(std::string_view oldText, std::string_view newText, const std::string& oldName,
                        const std::string& newName, int context);

}  // namespace pernu
