#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace nodewarden::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away. A failure to create it fails the current test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with a relative `name`.
  std::string Path(std::string_view name) const;
  // Writes `name` (parent folders must exist) and returns its full path.
  std::string WriteFile(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace nodewarden::testing
