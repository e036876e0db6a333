// The Env's reader of files named from outside, on a real file of the fuzz
// bytes in a directory of its own: the whole-file read with a small cap, and
// streaming in odd chunk sizes and at offsets, against the bytes themselves.
// The fake Env's in-memory file must give the same answers.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/env.hpp"
#include "support/fake_env.hpp"

namespace {

namespace platform = nodewarden::platform;

// One scratch directory for the whole run; each input overwrites its file.
const std::string& FilePath() {
  static const std::string path = [] {
    char dir[] = "/tmp/nw-fuzz-outside-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no scratch directory");
    return std::string(dir) + "/file";
  }();
  return path;
}

void WriteWhole(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot write {}", path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0, "short write to {}", path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Reads all of `file` in pieces of `chunk` bytes.
std::string Stream(platform::InputFile& file, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto got = file.Read(buf.data(), chunk);
    FUZZ_CHECK(got.has_value(), "streaming failed: {}", got.error().message());
    out.append(buf.data(), *got);
    if (*got < chunk) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the cap, the chunk size and an offset; the rest
  // is the file.
  const uint64_t cap = data[0] * 7;
  const size_t chunk = 1 + data[1] % 97;
  const std::string_view content = nodewarden::fuzz::AsText(data + 3, size - 3);
  const uint64_t offset = content.empty() ? 0 : data[2] % (content.size() + 2);
  const std::string& path = FilePath();
  WriteWhole(path, content);

  platform::Env& real = platform::RealEnv();
  nodewarden::testing::FakeEnv fake;
  fake.SetFileContent(path, std::string(content));
  for (platform::Env* env : {&real, static_cast<platform::Env*>(&fake)}) {
    const bool is_real = env == &real;
    auto whole = env->ReadOutsideFile(path, {.max_bytes = cap});
    if (content.size() > cap) {
      FUZZ_CHECK(!whole && whole.error().kind() == nodewarden::Error::Kind::kInvalid,
                 "{} bytes read under a cap of {} (real Env: {})", content.size(), cap, is_real);
    } else {
      FUZZ_CHECK(whole && *whole == content, "whole read differs (real Env: {}): {}", is_real,
                 whole ? "other bytes" : whole.error().message());
    }

    auto file = env->OpenOutsideFile(path, {});
    FUZZ_CHECK(file.has_value(), "open failed: {}", file.error().message());
    FUZZ_CHECK((*file)->size() == content.size(), "size {} of {} bytes", (*file)->size(),
               content.size());
    FUZZ_CHECK(Stream(**file, chunk) == content, "streamed bytes differ (real Env: {})", is_real);
    std::string buf(chunk, '\0');
    auto at = (*file)->ReadAt(buf.data(), chunk, offset);
    FUZZ_CHECK(at.has_value(), "read at {} failed", offset);
    const std::string_view want =
        offset >= content.size() ? std::string_view() : content.substr(offset, chunk);
    FUZZ_CHECK(std::string_view(buf.data(), *at) == want, "bytes at {} differ (real Env: {})",
               offset, is_real);
  }
  return 0;
}
