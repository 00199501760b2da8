#include "storage/memory/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"

namespace pernu {
namespace {

constexpr size_t kFrameSize = 8;  // length and CRC-32, little-endian
// A length beyond this is damage, not a record (a restore of a large fleet is the biggest record).
constexpr uint32_t kMaxRecord = 1u << 30;

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}

uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Over the length field and the record, so that a zero-filled tail (as some file systems leave after
// a crash) is not read as empty records.
uint32_t frameCrc(const char* lengthField, std::string_view record) {
  uLong c = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(lengthField), 4);
  return uint32_t(crc32(c, reinterpret_cast<const Bytef*>(record.data()), uInt(record.size())));
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The segment numbers of the base's files, ascending.
std::vector<uint64_t> segmentsOf(const std::string& base) {
  std::vector<uint64_t> found;
  std::string dir = directoryOf(base);
  std::string prefix = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1) + ".";
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) found.push_back(n);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string Journal::segmentPath(const std::string& base, uint64_t segment) {
  return base + "." + std::to_string(segment);
}

Result<Journal::Replayed> Journal::replay(const std::string& base,
                                          const std::function<Error(std::string_view)>& apply) {
  Replayed replayed;
  for (uint64_t segment : segmentsOf(base)) {
    replayed.lastSegment = segment;
    std::string path = segmentPath(base, segment);
    auto text = readFile(path);
    if (!text) return text.error();
    std::string_view rest = text.value();
    while (rest.size() >= kFrameSize) {
      uint32_t length = getLE32(rest.data());
      if (length > kMaxRecord || rest.size() - kFrameSize < length) break;
      std::string_view record = rest.substr(kFrameSize, length);
      if (frameCrc(rest.data(), record) != getLE32(rest.data() + 4)) break;
      if (Error e = apply(record)) logf("Warning: journal {}: a record was not applied: {}", path, e.text());
      ++replayed.records;
      rest.remove_prefix(kFrameSize + length);
    }
    // A crash can tear the last record only; anything longer is damage worth a line in the log.
    if (rest.size() >= kFrameSize) {
      uint32_t length = getLE32(rest.data());
      if (length > kMaxRecord || rest.size() > kFrameSize + length) {
        logf("Warning: journal {}: the last {} bytes are damaged and were ignored", path, rest.size());
      }
    }
  }
  return replayed;
}

Result<std::unique_ptr<Journal>> Journal::open(const std::string& base, uint64_t segment) {
  std::string path = segmentPath(base, segment);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  std::unique_ptr<Journal> journal(new Journal(base, segment, fd));
  // The new file's name must be on disk before a record in it counts as durable.
  if (Error e = journal->syncDirectory()) return e;
  return journal;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Error Journal::syncDirectory() const {
  std::string dir = directoryOf(base_);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", dir, errno);
  int result = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return result == 0 ? Error() : osError("sync", dir, err);
}

Result<uint64_t> Journal::append(std::string_view record) {
  std::string frame(kFrameSize, '\0');
  putLE32(frame.data(), uint32_t(record.size()));
  putLE32(frame.data() + 4, frameCrc(frame.data(), record));
  frame.append(record);
  {
    std::lock_guard lock(mu_);
    if (failed_) return failed_;
  }
  std::string_view rest = frame;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A partial record may now end the segment: later ones would be lost behind it on replay.
      Error e = osError("write", segmentPath(base_, segment_), n < 0 ? errno : EIO);
      std::lock_guard lock(mu_);
      failed_ = e;
      return e;
    }
    rest.remove_prefix(size_t(n));
  }
  empty_ = false;
  std::lock_guard lock(mu_);
  return ++appended_;
}

Error Journal::waitDurable(uint64_t ticket) {
  std::unique_lock lock(mu_);
  while (durable_ < ticket) {
    if (failed_) return failed_;
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This waiter syncs for everyone whose record is written by now.
    syncing_ = true;
    uint64_t covered = appended_;
    int fd = fd_;
    lock.unlock();
    int result = ::fdatasync(fd);
    int err = errno;
    lock.lock();
    syncing_ = false;
    if (result == 0) {
      durable_ = std::max(durable_, covered);
    } else {
      failed_ = osError("sync", segmentPath(base_, segment_), err);
    }
    synced_.notify_all();
  }
  return Error();
}

Result<uint64_t> Journal::rotate() {
  std::unique_lock lock(mu_);
  // A segment that a failed write may have left torn is closed as well: appending goes on in a new one.
  if (empty_ && !failed_) return segment_ - 1;
  synced_.wait(lock, [this] { return !syncing_; });
  if (!failed_) {
    if (::fdatasync(fd_) != 0) {
      failed_ = osError("sync", segmentPath(base_, segment_), errno);
      return failed_;
    }
    durable_ = appended_;
  }
  std::string next = segmentPath(base_, segment_ + 1);
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", next, errno);
  ::close(fd_);
  fd_ = fd;
  ++segment_;
  empty_ = true;
  failed_ = Error();
  synced_.notify_all();
  lock.unlock();
  if (Error e = syncDirectory()) {
    std::lock_guard relock(mu_);
    failed_ = e;
    return e;
  }
  return segment_ - 1;
}

Error Journal::removeThrough(uint64_t segment) {
  for (uint64_t n : segmentsOf(base_)) {
    if (n > segment) break;
    std::string path = segmentPath(base_, n);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
    // Each removal on disk before the next: what stays must always be the newest segments.
    if (Error e = syncDirectory()) return e;
  }
  return Error();
}

}  // namespace pernu
