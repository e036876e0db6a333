/*
 * Opens a log file as a C stream owned by a FilePtr. Outside Windows it opens a descriptor first,
 * so the file type can be checked on the very file that was opened, before any read.
 */
#include "engine/shared/log_open.hpp"

#include <cerrno>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nodewarden::engine {
namespace {

Error OpenFailure(const std::string& path, int err) {
  return Error(err == ENOENT ? Error::Kind::kNotFound : Error::Kind::kIo,
               "open " + path + ": " + ErrnoText(err));
}

}  // namespace

Expected<FilePtr> OpenLogFile(const std::string& path) {
#if defined(_WIN32)
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(OpenFailure(path, errno));
  return FilePtr(f);
#else
  // Non-blocking, so a FIFO without a writer cannot hold the open itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(OpenFailure(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(OpenFailure(path, err));
  }
  // A directory stays as before: its first read fails with EISDIR.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Error::Io("open " + path + ": not a regular file"));
  }
  // The flag was needed only for the open; clearing it gives the stream ordinary blocking reads.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
  // here.
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(OpenFailure(path, err));
  }
  return FilePtr(f);
#endif
}

}  // namespace nodewarden::engine
