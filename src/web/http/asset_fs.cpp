/*
 * Gives the static file server its files from one of two places: a zip archive at the end of the
 * executable or a directory on disk. For the archive, the end record is located in the file's
 * tail, the archive's start is computed from it, and the entry names are indexed once; open then
 * looks in that index and unpacks the entry on each call. The directory variant resolves each path
 * on disk and checks that it is still below the root. Both report a missing path as an empty
 * result and keep errors for failed reads.
 */
#include "web/http/asset_fs.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/files.hpp"

namespace pernu::web {

namespace {

constexpr size_t kEndRecordSize = 22;
// Large enough for the longest end record: 22 fixed bytes plus a comment of at most 65,535 make
// 65,557.
constexpr size_t kSearchBlock = 66560;

// Little-endian read. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into
// the higher bits. Nothing checks the range: the caller must ensure that at + 4 lies within b.
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

}  // namespace

std::optional<size_t> findSignatureInBlock(std::string_view block) {
  if (block.size() < kEndRecordSize) return std::nullopt;
  // The first position tried is size - 22, the last where the fixed part fits, which also keeps
  // the reads at p + 20 inside the block. In a 100-byte block a record at 78 must have an empty
  // comment, and one at 70 may have up to 8 bytes.
  for (size_t p = block.size() - kEndRecordSize + 1; p-- > 0;) {
    if (block.substr(p, 4) == std::string_view("PK\x05\x06", 4) &&
        p + kEndRecordSize + le16(block, p + 20) <= block.size()) {
      return p;
    }
  }
  return std::nullopt;
}

uint64_t appendedArchiveLength(std::string_view block, size_t p) {
  // Everything from the end record on, plus the central directory's size (at 12) and its offset
  // within the archive (at 16). With a directory of 200 bytes at offset 1000 and a bare 22-byte
  // record this gives 1222, so in a 5000-byte file the archive starts at 3778. The sum is 64-bit
  // and cannot wrap.
  return uint64_t(block.size() - p) + le32(block, p + 12) + le32(block, p + 16);
}

Result<std::shared_ptr<ZipAssetFS>> ZipAssetFS::openAppended(const std::string& executablePath) {
  std::ifstream in(executablePath, std::ios::binary | std::ios::ate);
  if (!in) return Error::make("open " + executablePath + ": no such file or directory");
  uint64_t size = uint64_t(in.tellg());
  size_t blockSize = size_t(std::min<uint64_t>(size, kSearchBlock));
  std::string block(blockSize, '\0');
  in.seekg(std::streamoff(size - blockSize));
  in.read(block.data(), std::streamsize(blockSize));
  auto p = findSignatureInBlock(block);
  if (!p) return Error::make("could not locate zip file, no end-of-central-directory signature found");
  uint64_t length = appendedArchiveLength(block, *p);
  // Without this check, size - length below would wrap around to a huge start offset.
  if (length > size) return Error::make("zip: not a valid zip file");

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_file_create(executablePath.c_str(), size - length, zip_int64_t(length), &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    std::string text = std::string("zip: ") + zip_error_strerror(&error);
    // An opened archive owns its source, but after a failed open the source still belongs to the
    // caller.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return Error::make(text);
  }
  zip_error_fini(&error);
  auto fs = std::shared_ptr<ZipAssetFS>(new ZipAssetFS(archive));
  // The root is entered by hand so that "/" is a directory even when the archive holds no files.
  fs->directories_[""] = true;
  zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    if (name.empty() || name.ends_with('/')) continue;
    fs->files_[name] = i;
    // Each parent path becomes a directory: "dist/js/main.js" adds "dist" and "dist/js".
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      fs->directories_[name.substr(0, slash)] = true;
    }
  }
  return fs;
}

ZipAssetFS::ZipAssetFS(zip* archive) : archive_(archive) {}

ZipAssetFS::~ZipAssetFS() { zip_discard(archive_); }

Result<std::optional<Asset>> ZipAssetFS::open(const std::string& path) const {
  if (!path.starts_with("/")) return std::optional<Asset>();
  std::string name = path.substr(1);
  // Both maps stay unchanged once openAppended has returned, so they are read without the lock,
  // which guards the archive handle alone.
  if (directories_.contains(name)) return std::optional<Asset>(Asset{true, "", 0});
  auto found = files_.find(name);
  if (found == files_.end()) return std::optional<Asset>();
  std::lock_guard lock(mu_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, zip_uint64_t(found->second), 0, &st) != 0) {
    return Error::make(std::string("zip: ") + zip_strerror(archive_));
  }
  zip_file_t* file = zip_fopen_index(archive_, zip_uint64_t(found->second), 0);
  if (!file) return Error::make(std::string("zip: ") + zip_strerror(archive_));
  Asset asset{false, std::string(size_t(st.size), '\0'), (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0};
  zip_int64_t got = zip_fread(file, asset.content.data(), st.size);
  zip_fclose(file);
  // A short read counts as an error, so a truncated file is never served as complete.
  if (got < 0 || zip_uint64_t(got) != st.size) return Error::make("zip: the entry could not be read");
  return std::optional<Asset>(std::move(asset));
}

Result<std::optional<Asset>> DirectoryFS::open(const std::string& path) const {
  if (!path.starts_with("/")) return std::optional<Asset>();
  std::filesystem::path full = std::filesystem::path(root_) / path.substr(1);
  std::error_code ec;
  auto canonicalRoot = std::filesystem::weakly_canonical(root_, ec);
  // Both paths are resolved, symbolic links included, so a root that is itself a link still
  // compares correctly. If the rest of the path starts with another "/", the join above discards
  // the root, and the relative check below rejects the result unless it lies in the tree.
  auto canonical = std::filesystem::weakly_canonical(full, ec);
  if (ec) return std::optional<Asset>();
  auto rel = canonical.lexically_relative(canonicalRoot);
  if (rel.empty() || *rel.begin() == "..") return std::optional<Asset>();  // outside the tree
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::optional<Asset>();
  if (S_ISDIR(st.st_mode)) return std::optional<Asset>(Asset{true, "", st.st_mtime});
  auto content = readFile(canonical.string());
  if (!content) return content.error();
  return std::optional<Asset>(Asset{false, std::move(content).value(), st.st_mtime});
}

}  // namespace pernu::web
