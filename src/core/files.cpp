/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation and the
 * path. Writing goes through FileWriter, which owns the descriptor; writeFile() runs it once over
 * the target, while replaceFile() runs it over a temporary file and renames that into place. In
 * each error path errno is read before another system call can overwrite it.
 */
#include "core/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pernu {

Error osError(std::string_view operation, std::string_view path, int err) {
  std::string message = std::strerror(err);
  if (!message.empty()) message[0] = char(std::tolower(static_cast<unsigned char>(message[0])));
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += message;
  return Error::make(std::move(text));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  // Read straight into a buffer of the file's size (plus room to see the end): a snapshot is tens
  // of MB, and growing a buffer to that size touched several times its memory.
  struct stat st {};
  // The extra byte lets the last read return 0 without growing the buffer: a 5 byte file gets 6. A
  // file that reports size 0 starts with 64 KiB.
  size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) + 1 : 65536;
  std::string data;
  size_t size = 0;
  for (;;) {
    // True on the first pass, when both are 0, and later whenever the buffer is full.
    if (size == data.size()) data.resize(std::max(room, data.size() * 2));
    ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    size += size_t(n);
  }
  ::close(fd);
  data.resize(size);
  return data;
}

Result<FileWriter> FileWriter::create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return osError("open", path, errno);
  return FileWriter(path, fd);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileWriter::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path_, errno);
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(size_t(n));
  }
  return Error();
}

Error FileWriter::close(bool sync) {
  // Gives up the descriptor first, so the destructor does not close it again, even when syncing or
  // closing fails.
  int fd = std::exchange(fd_, -1);
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return osError("sync", path_, err);
  }
  if (::close(fd) != 0) return osError("close", path_, errno);
  return Error();
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode, WriteOptions options) {
  auto file = FileWriter::create(path, mode);
  // Set on success too, so the caller's flag never keeps an older value.
  if (options.openFailed) *options.openFailed = !file;
  if (!file) return file.error();
  if (Error e = file->append(data)) return e;
  return file->close(options.sync);
}

Error replaceFile(const std::string& path, std::string_view data, mode_t modeIfNew) {
  std::string target = path;
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    // Renaming onto a symbolic link would replace the link itself, so the file it leads to becomes
    // the target.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // Beside the target, since rename() cannot move a file across file systems.
  const std::string tmp = target + ".tmp-" + std::to_string(::getpid());
  auto file = FileWriter::create(tmp, exists ? st.st_mode & 07777 : modeIfNew);
  if (!file) return file.error();
  auto failed = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  // The creation mask must not narrow an existing file's mode.
  if (exists && ::chmod(tmp.c_str(), st.st_mode & 07777) != 0) return failed(osError("chmod", tmp, errno));
  if (Error e = file->append(data)) return failed(e);
  // The data must be synced before the rename, or a crash could leave the new name on incomplete
  // content.
  if (Error e = file->close(true)) return failed(e);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(osError("rename", tmp, errno));
  return Error();
}

Error makeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return osError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are passed over to find the parent: "/a/b/" gives "/a". A parent of "/" or a
  // bare name ends the recursion.
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirectories(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return osError("mkdir", path, err);
  }
  return Error();
}

// True for a directory or other kind of file as well; a symbolic link counts only if its target
// can be reached.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pernu
