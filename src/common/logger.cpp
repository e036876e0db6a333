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
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to report a failed log write
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (hook_) hook_(line);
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
