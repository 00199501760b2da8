#pragma once

#include <string>
#include <string_view>
#include <utility>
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

// Replaces the file's content as one step: the data goes to a temporary file beside it, synced,
// which then takes the file's place, so that a failure leaves the old content whole. An existing
// file keeps its mode (a symbolic link keeps pointing at it); a new one gets the given mode
// (before the file-creation mask).
Error replaceFile(const std::string& path, std::string_view data, mode_t modeIfNew);

// A file written as its data is made: created or truncated by create(), appended to, then closed
// (closed without syncing when dropped unclosed). Errors as writeFile's.
class FileWriter {
 public:
  static Result<FileWriter> create(const std::string& path, mode_t mode);
  FileWriter(FileWriter&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  Error append(std::string_view data);
  // Syncs first when asked to.
  Error close(bool sync);

 private:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Creates the directory and any missing parents with the mode; an existing directory is fine.
Error makeDirectories(const std::string& path, mode_t mode);

bool fileExists(const std::string& path);

}  // namespace pernu
