#include "common/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/text.hpp"

namespace nodewarden::log {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` that is not a C1
// control (U+0080..U+009F, encoded C2 80..C2 9F), or 0.
size_t KeptSequence(std::string_view s) {
  const size_t n = ValidSequenceLength(s, 0);
  if (n == 2 && static_cast<unsigned char>(s[0]) == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0)
    return 0;
  return n;
}

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

size_t FirstUnsafeByte(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (Plain(c)) {
      ++i;
    } else if (c < 0x80) {
      return i;
    } else if (size_t n = KeptSequence(text.substr(i)); n > 0) {
      i += n;
    } else {
      return i;
    }
  }
  return std::string_view::npos;
}

void AppendEscaped(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t safe = FirstUnsafeByte(text.substr(i));
    if (safe == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, safe));
    i += safe;
    const auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendHexByte(out, c);
    }
  }
}

Logger& Logger::Global() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

namespace {

constexpr int kLogFileMode = 0600;
#ifdef _WIN32
// Binary mode keeps the byte count exact (no added carriage returns).
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NOINHERIT;
#else
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
#endif

// Opens `path` for appending, taking group and other access away from a
// regular file (not from a device such as /dev/null). Gives the file's size.
Expected<int> OpenLog(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), kLogOpenFlags, kLogFileMode);
  if (fd < 0) return Fail(Error::Io(ErrnoText(errno)).Wrap("open " + path));
  struct stat st {};
  *size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    *size = static_cast<uint64_t>(st.st_size);
#ifndef _WIN32
    // Fails on a file of another owner: that one is left as it is.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
#endif
  }
  return fd;
}

}  // namespace

Status Logger::OpenFile(const std::string& path, uint64_t rotate_above) {
  uint64_t size = 0;
  auto fd = OpenLog(path, &size);
  if (!fd) return Fail(fd.error());
  std::lock_guard lock(mu_);
  if (fd_ > 2) ::close(fd_);
  fd_ = *fd;
  path_ = path;
  rotate_above_ = rotate_above;
  size_ = size;
  if (rotate_above_ > 0 && size_ > rotate_above_) RotateLocked();
  return {};
}

void Logger::RotateLocked() {
  const std::string old = path_ + ".old";
  if (::rename(path_.c_str(), old.c_str()) != 0) return;
  uint64_t size = 0;
  auto fd = OpenLog(path_, &size);
  if (!fd) return;  // the lines keep going to the moved file
  ::close(fd_);
  fd_ = *fd;
  size_ = size;
}

void Logger::UseStderr() {
  std::lock_guard lock(mu_);
  if (fd_ > 2) ::close(fd_);
  fd_ = 2;
  path_.clear();
  rotate_above_ = 0;
  size_ = 0;
}

std::string Logger::Prefix(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Write(std::string_view message) {
  std::string line = Prefix(std::time(nullptr));
  if (message.ends_with('\n')) message.remove_suffix(1);
  AppendEscaped(message, line);
  line.push_back('\n');
  const size_t end = line.size();
  WriteLines(line, std::span(&end, 1));
}

void Logger::WriteLines(std::string_view lines, std::span<const size_t> line_ends) {
  std::lock_guard lock(mu_);
  if (rotate_above_ > 0 && size_ > 0 && size_ + lines.size() > rotate_above_) {
    // Someone else may have truncated the file meanwhile.
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
    if (size_ > 0 && size_ + lines.size() > rotate_above_) RotateLocked();
  }
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to report a failed log write
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  if (hook_) {
    size_t start = 0;
    for (size_t end : line_ends) {
      hook_(lines.substr(start, end - start));
      start = end;
    }
  }
}

void LineBatch::StartLine() {
  std::time_t now = std::time(nullptr);
  if (now != prefix_time_) {
    prefix_ = Logger::Prefix(now);
    prefix_time_ = now;
  }
  buf_.append(prefix_);
  line_start_ = buf_.size();
}

void LineBatch::EndLine() {
  std::string_view message(buf_.data() + line_start_, buf_.size() - line_start_);
  if (message.ends_with('\n')) message.remove_suffix(1);
  // Most lines hold nothing to escape; only the others are rewritten.
  if (FirstUnsafeByte(message) != std::string_view::npos) {
    std::string escaped;
    AppendEscaped(message, escaped);
    buf_.resize(line_start_);
    buf_.append(escaped);
  } else {
    buf_.resize(line_start_ + message.size());
  }
  buf_.push_back('\n');
  ends_.push_back(buf_.size());
  if (buf_.size() >= block_bytes_) Flush();
}

void LineBatch::Flush() {
  if (buf_.size() == 0) return;
  logger_.WriteLines(std::string_view(buf_.data(), buf_.size()), ends_);
  buf_.clear();
  ends_.clear();
}

void Logger::Fatal(std::string_view message) {
  Write(message);
  std::_Exit(1);
}

void Logger::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace nodewarden::log
