#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/env.hpp"

// The record every engine's log finder lists its files as.
namespace nodewarden::engine {

struct LogFile {
  std::string name;           // file name without directory
  std::string path;           // full path
  int64_t size = 0;           // bytes
  int64_t last_modified = 0;  // Unix seconds
};

inline LogFile MakeLogFile(std::string name, std::string path, const platform::FileInfo& info) {
  LogFile f;
  f.name = std::move(name);
  f.path = std::move(path);
  f.size = static_cast<int64_t>(info.size);
  f.last_modified =
      std::chrono::floor<std::chrono::seconds>(info.modified.time_since_epoch()).count();
  return f;
}

}  // namespace nodewarden::engine
