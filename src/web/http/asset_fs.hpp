#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

struct zip;

namespace pernu::web {

// One file or directory of the console's assets, as the static file server reads it.
struct Asset {
  bool directory = false;
  std::string content;  // of a file, uncompressed
  std::time_t modified = 0;
};

// The console's files. open() takes a rooted path ("/dist/main.js"); nullopt when nothing is there.
// It reads files: call it from the blocking pool.
class AssetFS {
 public:
  virtual ~AssetFS() = default;
  virtual Result<std::optional<Asset>> open(const std::string& path) const = 0;
};

// The zip archive appended to the executable: found from its end record in the file's last
// 66,560 bytes (the last record that fits, searching backwards), its offsets counted from the
// archive's own first byte. Directories exist only through the files below them.
class ZipAssetFS : public AssetFS {
 public:
  // The error names the cause ("could not locate zip file, no end-of-central-directory signature
  // found", or the zip reader's).
  static Result<std::shared_ptr<ZipAssetFS>> openAppended(const std::string& executablePath);
  ~ZipAssetFS() override;
  Result<std::optional<Asset>> open(const std::string& path) const override;

 private:
  explicit ZipAssetFS(zip* archive);
  mutable std::mutex mu_;  // the archive reader is not safe for use from several threads at once
  zip* archive_;
  std::map<std::string, int64_t> files_;  // path without the leading "/" to entry index
  std::map<std::string, bool> directories_;
};

// Where in a block (the end of a file) the zip end record stands: the last position, searching
// backwards, whose signature is there and whose comment fits in the block; nullopt when none does.
std::optional<size_t> findSignatureInBlock(std::string_view block);
// The length of the archive that ends the file, from its end record at position p of the block.
uint64_t appendedArchiveLength(std::string_view block, size_t p);

// An ordinary directory tree; paths cannot leave it (no "..", no symbolic link out of it).
class DirectoryFS : public AssetFS {
 public:
  explicit DirectoryFS(std::string root) : root_(std::move(root)) {}
  Result<std::optional<Asset>> open(const std::string& path) const override;

 private:
  std::string root_;
};

}  // namespace pernu::web
