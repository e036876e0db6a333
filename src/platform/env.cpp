#include "platform/env.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nodewarden::platform {

Expected<std::string> Env::Output(const std::vector<std::string>& argv, const RunOptions& options) {
  auto result = Run(argv, options);
  if (!result) return Fail(result.error());
  if (!result->ok()) return Fail(Error(fmt::format("exit status {}", result->exit_code)));
  return std::move(result->output);
}

Expected<size_t> InputFile::ReadAt(char* buf, size_t n, uint64_t offset) {
  if (stop_ != nullptr && stop_->IsClosed()) {
    return Fail(Error::Canceled("read " + path_ + ": stopped"));
  }
  return ReadSome(buf, n, offset);
}

Expected<size_t> InputFile::Read(char* buf, size_t n) {
  auto got = ReadAt(buf, n, position_);
  if (got) position_ += *got;
  return got;
}

Status CheckOutsideFileSize(const std::string& path, uint64_t size,
                            const OutsideFileOptions& options) {
  if (size <= options.max_bytes) return {};
  return Fail(Error::Invalid(
      fmt::format("read {}: {} bytes, more than the {} allowed", path, size, options.max_bytes)));
}

Expected<std::string> Env::ReadOutsideFile(const std::string& path,
                                           const OutsideFileOptions& options) {
  auto file = OpenOutsideFile(path, options);
  if (!file) return Fail(file.error());
  // Small chunks: the stop is looked at between two, and a file that grows
  // while read costs at most one chunk past the cap.
  constexpr uint64_t kChunk = 64 << 10;
  std::string data;
  data.reserve(static_cast<size_t>(std::min<uint64_t>((*file)->size(), options.max_bytes)));
  for (;;) {
    const size_t have = data.size();
    // One byte past the cap tells a file over it from one that ends there.
    const uint64_t left = options.max_bytes - std::min<uint64_t>(options.max_bytes, have);
    const auto want = static_cast<size_t>(left >= kChunk ? kChunk : left + 1);
    data.resize(have + want);
    auto got = (*file)->Read(data.data() + have, want);
    if (!got) return Fail(got.error());
    data.resize(have + *got);
    if (data.size() > options.max_bytes) {
      return Fail(Error::Invalid(
          fmt::format("read {}: more than the {} bytes allowed", path, options.max_bytes)));
    }
    if (*got < want) return data;
  }
}

}  // namespace nodewarden::platform
