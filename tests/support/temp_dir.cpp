/*
 * Gives a test a private directory that lives as long as its object, and writes files into it.
 * Failures become gtest failures instead of exceptions, so after a failed mkdtemp the object still
 * exists with an empty path, which tells the destructor to remove nothing.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nodewarden::testing {

namespace {

// Ignores the result of remove, because a nonzero return would stop the nftw walk and leave the
// remaining entries behind.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nw_test_XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Children first, and never follow a symlink out of the directory.
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content, mode_t mode) const {
  std::string full = Path(name);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << full << ": " << std::strerror(errno);
    return full;
  }
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ADD_FAILURE() << "write " << full << ": " << std::strerror(errno);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return full;
}

}  // namespace nodewarden::testing
