#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/stop_signal.hpp"

namespace nodewarden::platform {

using namespace std::chrono_literals;

struct RunOptions {
  // The program is killed and the run fails with a timeout error after this.
  // Zero or less means no limit.
  std::chrono::milliseconds timeout = 60s;
  // Standard error joins standard output in `output` (in write order).
  bool merge_stderr = false;
  // Added to (or replacing entries of) the agent's own environment.
  std::map<std::string, std::string> extra_env{};
  // Written to the program's standard input, which is then closed. Without
  // it standard input is empty (end of file at once).
  std::optional<std::string> stdin_text{};
  // Working directory; empty keeps the agent's.
  std::string working_dir{};
  // POSIX only: run as this user (switching uid/gid and HOME). Needs root.
  std::string run_as_user{};
};

struct RunResult {
  int exit_code = 0;       // the exit status, or 128+signal when killed by one
  std::string output;      // stdout, or stdout+stderr with merge_stderr
  std::string error_text;  // stderr when not merged
  bool ok() const { return exit_code == 0; }
};

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  uint32_t mode = 0;  // permission bits
  // Owner ids on POSIX; Windows has no such numbers and leaves them 0.
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct InterfaceAddress {
  std::string interface_name;
  // 4 bytes for IPv4, 16 for IPv6; empty for entries that are not IP
  // addresses (link-layer and the like).
  std::vector<uint8_t> ip;
  bool loopback = false;
};

// Space of the file system holding a path, in bytes.
struct FileSystemSpace {
  uint64_t size = 0;       // all blocks
  uint64_t free = 0;       // free blocks, those kept for root included
  uint64_t available = 0;  // free blocks an ordinary user may take
};

// Name and release of the running kernel ("Linux", "6.1.0-18-amd64").
struct KernelIdentity {
  std::string sysname;
  std::string release;
};

// Resident memory of this process, for the agent's own status lines.
struct ProcessMemory {
  uint64_t rss_bytes = 0;
  uint64_t peak_rss_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t heap_bytes = 0;  // bytes the allocator holds in use
};

// How a file named from outside is opened: one the agent reads because a
// server command, a database answer, a process's arguments or a
// configuration named it, and which may therefore be anything at all.
struct OutsideFileOptions {
  // A larger file is refused at open; ReadOutsideFile also refuses one that
  // grew past it while read.
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  // Whether a symbolic link as the last component is followed; where it is
  // not, such a link is refused.
  bool follow_link = false;
  // Refuses a file whose owner is not the user the agent runs as.
  bool own_only = false;
  // Once closed, reads fail with kCanceled. Must outlive the opened file.
  const StopSignal* stop = nullptr;
};

// A file opened by Env::OpenOutsideFile: a regular file on a disk-backed
// file system (a directory is let through; reading it fails). Not
// thread-safe; one reader at a time.
class InputFile {
 public:
  InputFile(std::string path, uint64_t size, const StopSignal* stop)
      : path_(std::move(path)), size_(size), stop_(stop) {}
  virtual ~InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  // Bytes when opened; the file may grow or shrink afterwards.
  uint64_t size() const { return size_; }

  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  // Fails with kCanceled once the stop signal closed.
  Expected<size_t> ReadAt(char* buf, size_t n, uint64_t offset);
  // The same from where the last Read ended (the start at first).
  Expected<size_t> Read(char* buf, size_t n);

 protected:
  // One positioned read of up to `n` bytes, filled unless the end came first.
  virtual Expected<size_t> ReadSome(char* buf, size_t n, uint64_t offset) = 0;

 private:
  std::string path_;
  uint64_t size_;
  const StopSignal* stop_;
  uint64_t position_ = 0;
};

// The refusal of a file of `size` bytes under `options` (the size cap), or
// nothing. Shared by every Env's OpenOutsideFile.
Status CheckOutsideFileSize(const std::string& path, uint64_t size,
                            const OutsideFileOptions& options);

// Everything that touches the machine. The agent builds one real Env and hands
// it down by reference; tests substitute a fake. Implementations are
// thread-safe.
class Env {
 public:
  virtual ~Env() = default;

  // Runs `argv` (argv[0] looked up in PATH) without a shell. Fails with
  // kNotFound when the program does not exist, kTimeout when it was killed
  // at the time limit, kIo when it could not be started. A non-zero exit is
  // not a failure here: see RunResult::exit_code, or use Output().
  virtual Expected<RunResult> Run(const std::vector<std::string>& argv,
                                  const RunOptions& options = {}) = 0;
  // For the agent's stop: ends every program Run has running (with what it
  // started) and makes later Runs fail with kCanceled. Returns at once; the
  // Runs return soon after.
  virtual void EndPrograms() {}

  // Files.
  virtual Expected<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates `path` with permission bits `mode` (the bits are
  // also applied to an existing file).
  virtual Status WriteFile(const std::string& path, const std::string& data, uint32_t mode) = 0;
  virtual Expected<FileInfo> Stat(const std::string& path) = 0;
  // Names (not paths) of the entries of `dir`, sorted, without . and ..
  virtual Expected<std::vector<std::string>> ListDir(const std::string& dir) = 0;
  // Shell-style pattern (*, ?, [..]); matches sorted; none is not an error.
  virtual Expected<std::vector<std::string>> Glob(const std::string& pattern) = 0;
  virtual Status MakeDirs(const std::string& path, uint32_t mode) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;

  // Opens a file named from outside (see OutsideFileOptions) without
  // blocking. A FIFO, socket or device, a file of a kernel pseudo file system
  // (/proc, /sys and the like), a link not to be followed and a file of
  // another owner where own_only asks are refused with kIo; a file over the
  // size cap with kInvalid; a missing file is kNotFound.
  virtual Expected<std::unique_ptr<InputFile>> OpenOutsideFile(
      const std::string& path, const OutsideFileOptions& options) = 0;
  // Creates `name` (a plain name, no separators) in directory `dir` afresh,
  // writes `data` and sets the bits `mode` whatever the umask: never through
  // a symbolic link or over an entry that is already there (that fails).
  // `dir` itself may be reached through links.
  virtual Status CreateFileIn(const std::string& dir, const std::string& name,
                              const std::string& data, uint32_t mode) = 0;
  // Removes the regular file `name` in `dir`; a link is never followed, and
  // anything but a regular file (a link included) is refused with kInvalid,
  // as is, with `own_only`, a file another user owns.
  virtual Status RemoveFileIn(const std::string& dir, const std::string& name, bool own_only) = 0;

  // Host facts.
  virtual Expected<std::string> HostName() = 0;
  virtual Expected<std::string> ExecutablePath() = 0;
  virtual Expected<std::vector<InterfaceAddress>> InterfaceAddresses() = 0;
  virtual std::string TempDir() = 0;
  virtual Expected<std::string> HomeDir() = 0;
  virtual std::optional<std::string> GetEnv(const std::string& name) = 0;
  virtual ProcessMemory SelfMemory() = 0;
  // True when the agent runs with root rights.
  virtual bool IsPrivileged() = 0;
  // The file system that holds `path` (statvfs).
  virtual Expected<FileSystemSpace> FileSystemStats(const std::string& path) = 0;
  virtual Expected<KernelIdentity> Kernel() = 0;

  // Opens a TCP connection to host:port and closes it again.
  virtual Status DialTcp(const std::string& host, const std::string& port,
                         std::chrono::milliseconds timeout) = 0;

  // Clock. Now() is wall-clock time; sleeping goes through SleepFor so a fake
  // clock can move instead of the test waiting.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Sleeps `d`, or less when `stop` closes first. Returns false when stopped.
  virtual bool SleepFor(std::chrono::nanoseconds d, const StopSignal* stop = nullptr) = 0;

  // Helper in the manner of running a program for its output: a non-zero
  // exit becomes an error "exit status N" (kOther); the output is discarded.
  Expected<std::string> Output(const std::vector<std::string>& argv,
                               const RunOptions& options = {});

  // The whole of a file named from outside, read through OpenOutsideFile in
  // chunks (so a stop ends it between two): refused with kInvalid when it
  // holds more than options.max_bytes.
  Expected<std::string> ReadOutsideFile(const std::string& path, const OutsideFileOptions& options);
};

// The process's real Env.
Env& RealEnv();

}  // namespace nodewarden::platform
