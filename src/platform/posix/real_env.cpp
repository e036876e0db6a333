/*
 * Carries out the Env interface on Linux with direct system calls; RealEnv hands out the single
 * instance. Most methods stand alone and return either a value or an error naming the operation
 * and its target. Descriptors are held in UniqueFd, so an early return closes them. The instance's
 * only state is a ProgramGroup: Run starts programs in it and EndPrograms ends them and bars new
 * ones. OpenOutsideFile checks the descriptor it has opened and passes it to a PosixInputFile for
 * reading, while DialTcp spreads one deadline over the name lookup and the connection attempts.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <ifaddrs.h>
#include <linux/magic.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/posix/posix_error.hpp"
#include "platform/posix/process_runner.hpp"
#include "platform/posix/resolve.hpp"
#include "platform/posix/unique_fd.hpp"

namespace nodewarden::platform {

namespace {

using posix::PosixError;
using posix::UniqueFd;

// The two parts are added before the one cast to the clock's own tick: tv_sec 5 with tv_nsec
// 250000000 is 5.25 seconds after the epoch.
std::chrono::system_clock::time_point ToTimePoint(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Value of a "Name:   123 kB" line of /proc/self/status, in bytes.
uint64_t StatusField(const std::string& status, std::string_view name) {
  // The first matching line wins. The colon must follow the name directly, so a longer field name
  // with the same start does not match. strtoull skips the blanks and stops before " kB": "VmRSS:
  // 2048 kB" yields 2048 * 1024 = 2097152. A field that is absent yields 0.
  std::optional<uint64_t> kb;
  ForEachLine(status, [&](std::string_view line) {
    if (!kb && line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      kb = std::strtoull(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
    }
  });
  return kb.value_or(0) * 1024;
}

// Kernel file systems whose files are interfaces rather than data: a read
// may block for good (/proc/kmsg), never end, or change the kernel's state.
bool IsPseudoFileSystem(const struct statfs& fs) {
  static constexpr unsigned long kMagics[] = {
      PROC_SUPER_MAGIC,
      SYSFS_MAGIC,
      DEBUGFS_MAGIC,
      TRACEFS_MAGIC,
      SECURITYFS_MAGIC,
      CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC,
      BPF_FS_MAGIC,
      PSTOREFS_MAGIC,
      EFIVARFS_MAGIC,
      SELINUX_MAGIC,
      SMACK_MAGIC,
      DEVPTS_SUPER_MAGIC,
      BINFMTFS_MAGIC,
      NSFS_MAGIC,
      0x62656570 /* configfs */,
      0x65735543 /* fusectl */,
      0x19800202 /* mqueue */,
      0x67596969 /* rpc_pipefs */,
  };
  // f_type is signed and its width depends on the architecture. The mask drops sign extension,
  // without which a magic with its top bit set, such as BPF_FS_MAGIC, could fail to match.
  const auto magic = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  return std::find(std::begin(kMagics), std::end(kMagics), magic) != std::end(kMagics);
}

// A file opened by OpenOutsideFile, read with pread.
class PosixInputFile final : public InputFile {
 public:
  // The size is the one seen at opening and is not refreshed; the object owns the descriptor from
  // here on.
  PosixInputFile(std::string path, uint64_t size, const StopSignal* stop, UniqueFd fd)
      : InputFile(std::move(path), size, stop), fd_(std::move(fd)) {}

 protected:
  // Loops until n bytes are there or the file ends, so a short count means end of file. With n =
  // 100 and 60 bytes left, the first pread gives 60, the second 0, and the result is 60. pread
  // takes its own offset, so no file position is shared between calls.
  Expected<size_t> ReadSome(char* buf, size_t n, uint64_t offset) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t got =
          ::pread(fd_.get(), buf + done, n - done, static_cast<off_t>(offset + done));
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        // An error outranks a partial result: bytes already read in this call are not reported.
        return Fail(PosixError("read " + path(), errno));
      }
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  UniqueFd fd_;
};

// A name that stays in its directory: no separator, not "." or "..".
bool PlainName(const std::string& name) {
  // The NUL check matters because c_str() ends at the first NUL for the kernel, which would then
  // act on a shorter name than the one checked here.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "/" and "a" give "/a", "/var" and "a" give "/var/a". The callers use the result for messages
// only; the files themselves are reached through a directory descriptor.
std::string JoinName(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The descriptor pins the directory, so later calls relative to it act in the same one even if the
// path is renamed or replaced meanwhile. A link as the last part of the path is followed.
Expected<UniqueFd> OpenDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PosixError("open " + dir, errno));
  return fd;
}

class PosixEnv final : public Env {
 public:
  Expected<RunResult> Run(const std::vector<std::string>& argv,
                          const RunOptions& options) override {
    // Passing programs_ is what lets EndPrograms, called from another thread, cut this run short.
    return posix::RunProcess(argv, options, &programs_);
  }
  void EndPrograms() override { programs_.EndAll(); }

  Expected<std::string> ReadFile(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(PosixError("open " + path, errno));
    std::string data;
    char buf[65536];
    // Reads up to end of file instead of asking for a size first, because files under /proc report
    // size 0; SelfMemory depends on this.
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        data.append(buf, n);
      } else if (n == 0) {
        return data;
      } else if (errno != EINTR) {
        return Fail(PosixError("read " + path, errno));
      }
    }
  }

  Status WriteFile(const std::string& path, const std::string& data, uint32_t mode) override {
    // An existing file is emptied in place and a link is followed, so a failure further down
    // leaves a partly written file, unlike in CreateFileIn.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(PosixError("open " + path, errno));
    // open() leaves the bits of an existing file as they were.
    if (::fchmod(fd.get(), mode) != 0) return Fail(PosixError("chmod " + path, errno));
    size_t done = 0;
    while (done < data.size()) {
      // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the 6
      // that start at offset 4.
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PosixError("write " + path, errno));
      }
      done += n;
    }
    // Some file systems report a failed write only at close, so its result counts. Release gives
    // up ownership first, which keeps the destructor from closing the same number again.
    if (::close(fd.Release()) != 0) return Fail(PosixError("close " + path, errno));
    return {};
  }

  Expected<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    // stat follows links: the result describes the target, and a dangling link fails.
    if (::stat(path.c_str(), &st) != 0) return Fail(PosixError("stat " + path, errno));
    FileInfo info;
    info.is_dir = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    info.modified = ToTimePoint(st.st_mtim);
    // Keeps the permission, set-ID and sticky bits and drops the file type: 0100644 becomes 0644.
    info.mode = st.st_mode & 07777;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    return info;
  }

  Expected<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(PosixError("open " + dir, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before each call, including after emplace_back, which may change it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved before closedir can overwrite it.
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(PosixError("readdir " + dir, err));
    // The kernel returns entries in no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  Expected<std::vector<std::string>> Glob(const std::string& pattern) override {
    glob_t g{};
    // With no flags and no error callback, directories that cannot be read are skipped. A pattern
    // without matches gives GLOB_NOMATCH, which ends as success with an empty list.
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> matches;
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    if (rc == GLOB_NOSPACE) return Fail(Error::Io("glob " + pattern + ": out of memory"));
    if (rc == GLOB_ABORTED) return Fail(Error::Io("glob " + pattern + ": read error"));
    // glob sorts by the locale's collation; this sorts by byte value, whatever the locale.
    std::sort(matches.begin(), matches.end());
    return matches;
  }

  Status MakeDirs(const std::string& path, uint32_t mode) override {
    if (path.empty()) return Fail(Error::Invalid("mkdir: empty path"));
    // Creates one prefix per slash, from the outermost in: "/a/b" gives "" (skipped), "/a" and
    // "/a/b". The last round finds no slash, so substr takes the whole path. The umask applies to
    // new directories, and existing ones keep their mode.
    size_t pos = 0;
    for (;;) {
      size_t slash = path.find('/', pos);
      std::string prefix = path.substr(0, slash);
      if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0) {
        int err = errno;
        struct stat st;
        // An existing directory is fine, also when another process made it just now. stat follows
        // links, so a link to a directory passes as well.
        if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0)
          return Fail(PosixError("mkdir " + prefix, err));
        if (!S_ISDIR(st.st_mode)) return Fail(PosixError("mkdir " + prefix, ENOTDIR));
      }
      if (slash == std::string::npos) return {};
      pos = slash + 1;
    }
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // An existing target is replaced in one step; a move to another file system fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Fail(PosixError("rename " + from + " " + to, errno));
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX, so rmdir gets a try.
    // It removes empty directories only.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      // ENOTDIR means the path was no directory after all, for example an immutable file. The
      // error from unlink is then the real reason and is kept.
      if (errno != ENOTDIR) err = errno;
    }
    return Fail(PosixError("remove " + path, err));
  }

  Expected<std::unique_ptr<InputFile>> OpenOutsideFile(const std::string& path,
                                                       const OutsideFileOptions& options) override {
    // Non-blocking, so a FIFO without a writer cannot hold the open itself.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_NOFOLLOW covers the last part of the path only; links among the directories before it are
    // still followed.
    if (!options.follow_link) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
      const int err = errno;
      // When links may be followed, ELOOP means too many of them, and the system's own text fits.
      if (err == ELOOP && !options.follow_link) {
        return Fail(Error::Io("open " + path + ": a symbolic link"));
      }
      return Fail(PosixError("open " + path, err));
    }
    struct stat st {};
    // This and the checks below ask the descriptor, not the path, so the file judged is the file
    // read even if the name is replaced in between.
    if (::fstat(fd.get(), &st) != 0) return Fail(PosixError("stat " + path, errno));
    // A directory stays as it was: its first read fails with EISDIR.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return Fail(Error::Io("open " + path + ": not a regular file"));
    }
    struct statfs fs {};
    if (::fstatfs(fd.get(), &fs) != 0) return Fail(PosixError("statfs " + path, errno));
    // Files in /proc and the like pass as regular files above, so only the type of their file
    // system gives them away.
    if (IsPseudoFileSystem(fs)) {
      return Fail(Error::Io("open " + path + ": a file of a kernel pseudo file system"));
    }
    // The effective user counts here: an agent running as root accepts only files owned by root.
    if (options.own_only && st.st_uid != ::geteuid()) {
      return Fail(
          Error::Io(fmt::format("open {}: owned by user {}, not by the agent's", path, st.st_uid)));
    }
    if (S_ISREG(st.st_mode)) {
      // A directory's st_size says nothing about readable data, so the limit applies to regular
      // files only.
      if (auto st_size = CheckOutsideFileSize(path, static_cast<uint64_t>(st.st_size), options);
          !st_size) {
        return Fail(st_size.error());
      }
    }
    // Regular files do not block; reads need no O_NONBLOCK from here on.
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) {
      ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<PosixInputFile>(path, static_cast<uint64_t>(st.st_size), options.stop,
                                            std::move(fd));
  }

  Status CreateFileIn(const std::string& dir, const std::string& name, const std::string& data,
                      uint32_t mode) override {
    const std::string path = JoinName(dir, name);
    // Checked before anything is opened, as a name with a slash could lead openat out of the
    // directory.
    if (!PlainName(name)) return Fail(Error::Invalid("create " + path + ": not a plain file name"));
    auto dfd = OpenDirectory(dir);
    if (!dfd) return Fail(dfd.error());
    // O_EXCL makes this fail with EEXIST if the name is taken, even by a dangling link, so nothing
    // existing is overwritten. That is also why the cleanup below may delete by name.
    UniqueFd fd(::openat(dfd->get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(PosixError("create " + path, errno));
    // The file is new and ours: a failure below leaves nothing behind.
    auto fail = [&](const std::string& what, int err) {
      // Does nothing after a failed close, where Release has already emptied fd. The error number
      // came in by value, so neither this nor unlinkat can change what is reported.
      fd.Reset();
      ::unlinkat(dfd->get(), name.c_str(), 0);
      return Fail(PosixError(what + " " + path, err));
    };
    // The umask must not narrow the bits asked for.
    if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd.Release()) != 0) return fail("close", errno);
    return {};
  }

  Status RemoveFileIn(const std::string& dir, const std::string& name, bool own_only) override {
    const std::string path = JoinName(dir, name);
    if (!PlainName(name)) return Fail(Error::Invalid("remove " + path + ": not a plain file name"));
    auto dfd = OpenDirectory(dir);
    if (!dfd) return Fail(dfd.error());
    struct stat st {};
    // Looks at the name itself, so a link is turned away below as not regular instead of being
    // judged by its target.
    if (::fstatat(dfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(PosixError("remove " + path, errno));
    }
    if (!S_ISREG(st.st_mode))
      return Fail(Error::Invalid("remove " + path + ": not a regular file"));
    if (own_only && st.st_uid != ::geteuid()) {
      return Fail(Error::Invalid(
          fmt::format("remove {}: owned by user {}, not by the agent's", path, st.st_uid)));
    }
    // unlinkat never follows a link: a name swapped in meanwhile is removed
    // at worst, never what it points to.
    if (::unlinkat(dfd->get(), name.c_str(), 0) != 0) {
      return Fail(PosixError("remove " + path, errno));
    }
    return {};
  }

  Expected<std::string> HostName() override {
    char buf[HOST_NAME_MAX + 2] = {};
    // The last byte of the zeroed buffer is held back, so the string is terminated even if
    // gethostname fills all it was given. With HOST_NAME_MAX at 64, it gets 65 of 66 bytes.
    if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(PosixError("gethostname", errno));
    return std::string(buf);
  }

  Expected<std::string> ExecutablePath() override {
    std::vector<char> buf(256);
    for (;;) {
      // readlink cuts a long path silently and adds no NUL. A completely filled buffer may thus be
      // a cut one: 255 bytes in 256 are accepted, 256 bytes cause another try with 512.
      ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return Fail(PosixError("readlink /proc/self/exe", errno));
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), n);
      buf.resize(buf.size() * 2);
    }
  }

  Expected<std::vector<InterfaceAddress>> InterfaceAddresses() override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(PosixError("getifaddrs", errno));
    std::vector<InterfaceAddress> out;
    // The list has one entry per address, so an interface can appear several times. Entries
    // without an IPv4 or IPv6 address are kept with an empty ip.
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
      InterfaceAddress a;
      a.interface_name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
      a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        a.ip.assign(bytes, bytes + 4);
      } else if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        a.ip.assign(bytes, bytes + 16);
      }
      out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
  }

  std::string TempDir() override {
    auto dir = GetEnv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && !dir->empty() ? *dir : "/tmp";
  }

  Expected<std::string> HomeDir() override {
    // A non-empty $HOME wins; the password database entry of the real user is the fallback.
    if (auto home = GetEnv("HOME"); home && !home->empty()) return *home;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are
    // tested. The strings in pw point into buf, hence the copy on return.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        pw.pw_dir != nullptr && pw.pw_dir[0] != '\0') {
      return std::string(pw.pw_dir);
    }
    return Fail(Error::NotFound("$HOME is not defined"));
  }

  std::optional<std::string> GetEnv(const std::string& name) override {
    const char* v = ::getenv(name.c_str());
    // Keeps an unset variable apart from an empty one, which comes back as "".
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  ProcessMemory SelfMemory() override {
    ProcessMemory m;
    // If the status file cannot be read, its three fields are left as constructed and the heap
    // figure is still filled in.
    if (auto status = ReadFile("/proc/self/status")) {
      m.rss_bytes = StatusField(*status, "VmRSS");
      m.peak_rss_bytes = StatusField(*status, "VmHWM");
      m.virtual_bytes = StatusField(*status, "VmSize");
    }
    struct mallinfo2 mi = ::mallinfo2();
    // Blocks that malloc maps individually are counted in hblkhd and not in uordblks, so the heap
    // in use is the sum.
    m.heap_bytes = mi.uordblks + mi.hblkhd;
    return m;
  }

  bool IsPrivileged() override { return ::geteuid() == 0; }

  Expected<FileSystemSpace> FileSystemStats(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return Fail(PosixError("statvfs " + path, errno));
    // The block counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
    // f_bavail leaves out the blocks reserved for privileged users, so it can be lower than
    // f_bfree.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return FileSystemSpace{st.f_blocks * unit, st.f_bfree * unit, st.f_bavail * unit};
  }

  Expected<KernelIdentity> Kernel() override {
    struct utsname u {};
    if (::uname(&u) != 0) return Fail(PosixError("uname", errno));
    return KernelIdentity{u.sysname, u.release};
  }

  Status DialTcp(const std::string& host, const std::string& port,
                 std::chrono::milliseconds timeout) override {
    const std::string target = JoinHostPort(host, port);
    // One deadline covers everything: of 5000 ms, a lookup that takes 2000 leaves 3000 for all
    // connection attempts together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto addrs = posix::ResolveStream(host, port, deadline);
    if (!addrs) return Fail(addrs.error());
    Error last = Error::Connection(fmt::format("dial tcp {}: no address", target));
    // The first address that accepts settles it. ConnectOne closes its socket on return, so this
    // only tests reachability and hands out no connection.
    for (struct addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
      auto attempt = ConnectOne(*ai, deadline, target);
      if (attempt) return {};
      last = attempt.error();
      // The deadline is shared, so the remaining addresses would have no time left either.
      if (last.kind() == Error::Kind::kTimeout) break;
    }
    return Fail(last);
  }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  bool SleepFor(std::chrono::nanoseconds d, const StopSignal* stop) override {
    // Without a stop signal nothing can cut the sleep short, so the result is true.
    if (stop == nullptr) {
      if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
      return true;
    }
    // There is nothing to wait for, yet a closed stop signal still makes the result false.
    if (d <= std::chrono::nanoseconds::zero()) return !stop->IsClosed();
    return !stop->WaitFor(d);
  }

 private:
  // Shared by all runs of this instance. Once ended it stays ended, so Run starts nothing after
  // EndPrograms.
  posix::ProgramGroup programs_;
  static Status ConnectOne(const struct addrinfo& ai,
                           std::chrono::steady_clock::time_point deadline,
                           const std::string& target) {
    auto timed_out = [&] {
      return Fail(Error::Timeout(fmt::format("dial tcp {}: i/o timeout", target)));
    };
    // Non-blocking, so connect returns at once and the waiting happens in poll, where the deadline
    // can bound it.
    UniqueFd fd(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd.valid())
      return Fail(
          Error::Connection(fmt::format("dial tcp {}: socket: {}", target, ErrnoText(errno))));
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) {
      return Fail(
          Error::Connection(fmt::format("dial tcp {}: connect: {}", target, ErrnoText(errno))));
    }
    for (;;) {
      // Computed anew each round, so interrupted polls do not extend the limit. Rounding up turns
      // 0.4 ms left into 1 instead of 0, which would count as timed out too early.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return timed_out();
      struct pollfd p {
        fd.get(), POLLOUT, 0
      };
      // The cap of 1 << 30 ms, about 12 days, keeps the value within poll's int argument.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0)
        return Fail(
            Error::Connection(fmt::format("dial tcp {}: poll: {}", target, ErrnoText(errno))));
      if (ready == 0) return timed_out();
      // poll also wakes when the connection failed. SO_ERROR holds the actual outcome, with 0
      // meaning connected.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0)
        return Fail(
            Error::Connection(fmt::format("dial tcp {}: connect: {}", target, ErrnoText(err))));
      return {};
    }
  }
};

}  // namespace

Env& RealEnv() {
  // Built on the first call, and C++ guarantees that concurrent first calls build it once.
  static PosixEnv env;
  return env;
}

}  // namespace nodewarden::platform
