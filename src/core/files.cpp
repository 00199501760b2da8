#include "core/files.hpp"

#include <array>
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
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

namespace {

template <class Parts>
Error writeParts(const std::string& path, const Parts& parts, mode_t mode, WriteOptions options) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (options.openFailed) *options.openFailed = fd < 0;
  if (fd < 0) return osError("open", path, errno);
  for (std::string_view data : parts) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return osError("write", path, err);
      }
      data.remove_prefix(size_t(n));
    }
  }
  if (options.sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return osError("sync", path, err);
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return Error();
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data, mode_t mode, WriteOptions options) {
  return writeParts(path, std::array<std::string_view, 1>{data}, mode, options);
}

Error writeFile(const std::string& path, const std::vector<std::string>& parts, mode_t mode, WriteOptions options) {
  return writeParts(path, parts, mode, options);
}

Error makeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return osError("mkdir", path, ENOTDIR);
  }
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

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pernu
