#include "common/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace nodewarden::log {

Logger& Logger::Global() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

Status Logger::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Io(ErrnoText(errno)).Wrap("open " + path));
  std::lock_guard lock(mu_);
  if (fd_ > 2) ::close(fd_);
  fd_ = fd;
  return {};
}

void Logger::UseStderr() {
  std::lock_guard lock(mu_);
  if (fd_ > 2) ::close(fd_);
  fd_ = 2;
}

std::string Logger::Prefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Write(std::string_view message) {
  std::string line = Prefix(std::time(nullptr));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  const size_t end = line.size();
  WriteLines(line, std::span(&end, 1));
}

void Logger::WriteLines(std::string_view lines, std::span<const size_t> line_ends) {
  std::lock_guard lock(mu_);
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
}

void LineBatch::EndLine() {
  if (buf_.data()[buf_.size() - 1] != '\n') buf_.push_back('\n');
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
