#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "core/result.hpp"

namespace pernu {

// An error for a failed system call on a path, in the form "open /some/path: permission denied".
Error osError(std::string_view operation, std::string_view path, int err);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);
struct WriteOptions {
  bool sync = false;               // fsync before closing
  bool* openFailed = nullptr;      // set to whether the failure, if any, was at opening
};
// Creates or truncates the file with the given mode (before the file-creation mask) and writes
// data; the error names the step that failed ("open", "write", "sync", "close").
Error writeFile(const std::string& path, std::string_view data, mode_t mode, WriteOptions options = {});
// The same with the data in parts, written one after the other.
Error writeFile(const std::string& path, const std::vector<std::string>& parts, mode_t mode, WriteOptions options = {});

// Creates the directory and any missing parents with the mode; an existing directory is fine.
Error makeDirectories(const std::string& path, mode_t mode);

bool fileExists(const std::string& path);

}  // namespace pernu
