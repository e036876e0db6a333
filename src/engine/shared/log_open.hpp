#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace nodewarden::engine {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a log file the server named, to read in binary mode. A FIFO, socket
// or device is refused instead: opening a FIFO waits for a writer and a
// device reads without end, either holding the command listener for good.
// Errors read "open PATH: TEXT" and are of kind kNotFound for a missing file.
Expected<FilePtr> OpenLogFile(const std::string& path);

}  // namespace nodewarden::engine
