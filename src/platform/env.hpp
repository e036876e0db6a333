#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
};

// The process's real Env.
Env& RealEnv();

}  // namespace nodewarden::platform
