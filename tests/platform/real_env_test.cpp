// Files, host facts, TCP dial and sleeping of the real Env, on this machine.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/posix/resolve.hpp"
#include "platform/posix/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::platform {
namespace {

using namespace std::chrono_literals;
using posix::UniqueFd;
using testing::TempDir;

// The Env under test acts on the real machine, so the umask, TMPDIR and HOME belong to the whole
// process. Tests that change them save the old value first and put it back as their last step.
Env& env() { return RealEnv(); }

TEST(RealEnvFiles, WriteAndReadBack) {
  TempDir dir;
  const std::string path = dir.Path("data.bin");
  // The explicit length keeps the embedded zero byte, at which a plain C string conversion would
  // stop. 18 is the 17 bytes written out plus the literal's own terminating zero, so the file
  // holds 200018 bytes.
  const std::string data = std::string("line one\n\0binary\xff", 18) + std::string(200000, 'z');
  ASSERT_TRUE(env().WriteFile(path, data, 0600).has_value());
  auto back = env().ReadFile(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200 KB of binary data.
  EXPECT_TRUE(*back == data);

  // Rewriting truncates.
  ASSERT_TRUE(env().WriteFile(path, "short", 0600).has_value());
  EXPECT_EQ(env().ReadFile(path).value_or(""), "short");
}

TEST(RealEnvFiles, WriteAppliesModeToNewAndExistingFiles) {
  TempDir dir;
  // Under this mask a file created with 0666 would end up as 0644, so the "widen" case can tell
  // whether the mode is set exactly. Fixing the mask also makes the result independent of the
  // caller's shell.
  const mode_t old_umask = ::umask(022);
  struct Case {
    std::string name;
    uint32_t first_mode;
    uint32_t second_mode;
  };
  // 0666 shows the mode is not cut down by the umask; the second write shows
  // an existing file gets the new bits.
  const std::vector<Case> cases = {
      {"widen", 0600, 0666},
      {"narrow", 0644, 0600},
      {"same", 0640, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    ASSERT_TRUE(env().WriteFile(path, "x", c.first_mode).has_value());
    EXPECT_EQ(env().Stat(path)->mode, c.first_mode);
    ASSERT_TRUE(env().WriteFile(path, "y", c.second_mode).has_value());
    // The mode passed to open() counts only when the file is created, so this holds only if
    // WriteFile also sets the bits on a file that already exists.
    EXPECT_EQ(env().Stat(path)->mode, c.second_mode);
  }
  ::umask(old_umask);
}

TEST(RealEnvFiles, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  const std::string missing = dir.Path("missing");
  struct Case {
    std::string name;
    Error error;
    Error::Kind kind;
    std::string message;
  };
  // Generic because the calls return results of different value types. A call that succeeds by
  // surprise becomes an Error with its own text, which then fails the message comparison instead
  // of reading an error that is not there.
  auto error_of = [](auto result) {
    return result.has_value() ? Error("unexpected success") : result.error();
  };
  // The calls run while this list is built; the loop below only compares. Reading a folder reports
  // "read" rather than "open" because Linux lets a folder be opened read-only and fails the read
  // itself.
  const std::vector<Case> cases = {
      {"read missing", error_of(env().ReadFile(missing)), Error::Kind::kNotFound,
       "open " + missing + ": No such file or directory"},
      {"read a directory", error_of(env().ReadFile(dir.path())), Error::Kind::kIo,
       "read " + dir.path() + ": Is a directory"},
      {"write into missing folder", error_of(env().WriteFile(missing + "/f", "x", 0644)),
       Error::Kind::kNotFound, "open " + missing + "/f: No such file or directory"},
      {"stat missing", error_of(env().Stat(missing)), Error::Kind::kNotFound,
       "stat " + missing + ": No such file or directory"},
      {"list missing", error_of(env().ListDir(missing)), Error::Kind::kNotFound,
       "open " + missing + ": No such file or directory"},
      {"rename missing", error_of(env().Rename(missing, missing + "2")), Error::Kind::kNotFound,
       "rename " + missing + " " + missing + "2: No such file or directory"},
      {"remove missing", error_of(env().Remove(missing)), Error::Kind::kNotFound,
       "remove " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(RealEnvFiles, StatListRenameRemove) {
  TempDir dir;
  dir.WriteFile("b.txt", "bb");
  dir.WriteFile("a.txt", "a");
  dir.WriteFile("c.log", "ccc");
  ASSERT_TRUE(env().MakeDirs(dir.Path("sub"), 0755).has_value());

  auto info = env().Stat(dir.Path("b.txt"));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_regular);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->size, 2u);
  EXPECT_EQ(info->uid, ::geteuid());
  // A wide tolerance, as file timestamps and the system clock need not agree exactly.
  EXPECT_LT(std::chrono::abs(info->modified - std::chrono::system_clock::now()), 60s);
  EXPECT_TRUE(env().Stat(dir.Path("sub"))->is_dir);

  // The files were created in the order b, a, c, so this also pins the sorting. The entries are
  // bare names, without "." and "..".
  EXPECT_EQ(env().ListDir(dir.path()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"a.txt", "b.txt", "c.log", "sub"}));

  ASSERT_TRUE(env().Rename(dir.Path("a.txt"), dir.Path("sub/a.txt")).has_value());
  EXPECT_EQ(env().ReadFile(dir.Path("sub/a.txt")).value_or(""), "a");

  // Remove takes files and empty folders, not full ones.
  auto full = env().Remove(dir.Path("sub"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "remove " + dir.Path("sub") + ": Directory not empty");
  // The file has to go first: the same Remove on "sub" that just failed succeeds once the folder
  // is empty.
  ASSERT_TRUE(env().Remove(dir.Path("sub/a.txt")).has_value());
  ASSERT_TRUE(env().Remove(dir.Path("sub")).has_value());
  EXPECT_EQ(env().ListDir(dir.path()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"b.txt", "c.log"}));
}

TEST(RealEnvFiles, MakeDirs) {
  TempDir dir;
  const std::string deep = dir.Path("a/b/c");
  // Like mkdir -p, the umask applies.
  const mode_t old_umask = ::umask(027);
  // 0775 with the bits of 027 taken away gives 0750. Nothing of a/b/c exists yet, so one call must
  // create three levels, and the checks below expect the same mode on the outermost and the
  // innermost.
  ASSERT_TRUE(env().MakeDirs(deep, 0775).has_value());
  ::umask(old_umask);
  EXPECT_TRUE(env().Stat(deep)->is_dir);
  EXPECT_EQ(env().Stat(deep)->mode, 0750u);
  EXPECT_EQ(env().Stat(dir.Path("a"))->mode, 0750u);
  // Existing folders are fine, as with mkdir -p; a trailing slash too.
  EXPECT_TRUE(env().MakeDirs(deep, 0750).has_value());
  EXPECT_TRUE(env().MakeDirs(dir.Path("a/b/"), 0750).has_value());

  dir.WriteFile("file", "x");
  auto through_file = env().MakeDirs(dir.Path("file/sub"), 0755);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().kind(), Error::Kind::kIo);
  // The message names the component that is in the way, "file", and not the full path that was
  // asked for.
  EXPECT_EQ(through_file.error().message(), "mkdir " + dir.Path("file") + ": Not a directory");
}

TEST(RealEnvFiles, Glob) {
  TempDir dir;
  for (const char* name : {"b.log", "a.log", "c.txt", "a1.log", "x.log.old"})
    dir.WriteFile(name, "");
  ASSERT_TRUE(env().MakeDirs(dir.Path("d.log"), 0755).has_value());
  struct Case {
    std::string name;
    std::string pattern;
    std::vector<std::string> want;
  };
  // A pattern must cover the whole name, so "x.log.old" never matches "*.log", and "?" stands for
  // exactly one character, which rules out "a1.log". "a.log" sorts before "a1.log" because '.'
  // comes before '1'.
  const std::vector<Case> cases = {
      {"star, sorted, folders included", dir.Path("*.log"), {"a.log", "a1.log", "b.log", "d.log"}},
      {"question mark", dir.Path("?.log"), {"a.log", "b.log", "d.log"}},
      {"bracket", dir.Path("[ab].log"), {"a.log", "b.log"}},
      {"no match is not an error", dir.Path("*.csv"), {}},
      {"missing folder is not an error", dir.Path("nope/*.log"), {}},
      {"literal name", dir.Path("c.txt"), {"c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = env().Glob(c.pattern);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(dir.Path(w));
    EXPECT_EQ(*got, want);
  }
}

TEST(RealEnvHost, Facts) {
  // Zeroed, and one byte is held back in the call below, so the name is terminated even if
  // gethostname cuts it short.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(env().HostName().value_or(""), name);

  auto exe = env().ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to the name of its binary: renaming the build target means changing this string
  // too.
  EXPECT_EQ(exe->substr(exe->rfind('/') + 1), "platform_test");
  EXPECT_TRUE(env().Stat(*exe)->is_regular);

  EXPECT_EQ(env().IsPrivileged(), ::geteuid() == 0);

  auto addrs = env().InterfaceAddresses();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().message();
  bool saw_loopback_v4 = false;
  for (const auto& a : *addrs) {
    // Addresses are raw bytes, 4 for IPv4 and 16 for IPv6; an entry may also carry none.
    EXPECT_TRUE(a.ip.empty() || a.ip.size() == 4 || a.ip.size() == 16) << a.interface_name;
    if (a.ip == std::vector<uint8_t>{127, 0, 0, 1}) {
      saw_loopback_v4 = true;
      EXPECT_TRUE(a.loopback);
    }
  }
  EXPECT_TRUE(saw_loopback_v4);
}

TEST(RealEnvHost, EnvironmentDirectories) {
  const char* saved_tmp = ::getenv("TMPDIR");
  // Copied at once, because a later setenv or unsetenv may invalidate the pointer from getenv.
  // After this the pointer serves only to tell whether the variable was set.
  const std::string saved_tmp_value = saved_tmp ? saved_tmp : "";
  const char* saved_home = ::getenv("HOME");
  const std::string saved_home_value = saved_home ? saved_home : "";

  ::setenv("TMPDIR", "/var/tmp/nw", 1);
  EXPECT_EQ(env().TempDir(), "/var/tmp/nw");
  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR counts as unset and gives the same default.
  EXPECT_EQ(env().TempDir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(env().TempDir(), "/tmp");

  ::setenv("HOME", "/home/nw-test", 1);
  EXPECT_EQ(env().HomeDir().value_or(""), "/home/nw-test");
  // Without HOME the account's folder is used.
  ::unsetenv("HOME");
  auto home = env().HomeDir();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());

  ::setenv("NW_TEST_VAR", "value", 1);
  EXPECT_EQ(env().GetEnv("NW_TEST_VAR"), std::optional<std::string>("value"));
  ::unsetenv("NW_TEST_VAR");
  EXPECT_EQ(env().GetEnv("NW_TEST_VAR"), std::nullopt);

  // Both variables are unset by now, so one that was missing at the start needs no further step.
  if (saved_tmp) ::setenv("TMPDIR", saved_tmp_value.c_str(), 1);
  if (saved_home) ::setenv("HOME", saved_home_value.c_str(), 1);
}

TEST(RealEnvHost, SelfMemory) {
  auto before = env().SelfMemory();
  EXPECT_GT(before.rss_bytes, 0u);
  EXPECT_GE(before.peak_rss_bytes, before.rss_bytes);
  EXPECT_GE(before.virtual_bytes, before.rss_bytes);
  // 32 MiB, filled with ones so that each page is really written and not merely reserved.
  std::vector<char> block(32 << 20, 1);  // touched, so it is resident
  auto after = env().SelfMemory();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers bring their own allocator, which the C library cannot see.
  EXPECT_GE(after.heap_bytes, before.heap_bytes + block.size());
#endif
  // Only half of the block is demanded, 16 MiB, since the kernel may take back other pages between
  // the two readings.
  EXPECT_GE(after.rss_bytes, before.rss_bytes + block.size() / 2);
}

// A loopback listener on a free port.
struct Listener {
  UniqueFd fd;
  // Kept as decimal text because DialTcp takes the port as a string.
  std::string port;
};

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname. A
// negative backlog skips listen(), which leaves a port that is taken but refuses connections.
Listener Listen(int backlog) {
  Listener l;
  l.fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = std::to_string(ntohs(addr.sin_port));
  if (backlog >= 0) {
    EXPECT_EQ(::listen(l.fd.get(), backlog), 0);
  }
  return l;
}

TEST(RealEnvDial, ListeningAndClosedPorts) {
  Listener open = Listen(4);
  EXPECT_TRUE(env().DialTcp("127.0.0.1", open.port, 2s).has_value());
  // The listener is IPv4 only, so if localhost also resolves to ::1, the dial must still get to
  // 127.0.0.1.
  EXPECT_TRUE(env().DialTcp("localhost", open.port, 2s).has_value());

  // Bound but not listening: the kernel refuses at once.
  Listener closed = Listen(-1);
  // `closed` keeps the port bound during the dial, so no other program can start listening on it.
  auto refused = env().DialTcp("127.0.0.1", closed.port, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::kConnection);
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + closed.port + ": connect: Connection refused");

  auto bad_port = env().DialTcp("127.0.0.1", "no-such-service", 2s);
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_EQ(bad_port.error().kind(), Error::Kind::kConnection);
  // Only the start is compared, as the rest of the message is the resolver's own wording.
  EXPECT_NE(bad_port.error().message().find("dial tcp: lookup 127.0.0.1:"), std::string::npos)
      << bad_port.error().message();
}

TEST(RealEnvDial, TimesOutWhenNobodyAnswers) {
  // A listener whose queue is full drops new SYNs, so connect hangs.
  Listener full = Listen(0);
  // Holds the connections open to the end of the test; closing them could make room in the queue.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so the connects that find the queue full return at once instead of hanging the
    // test itself.
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(full.port)));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(std::move(c));
  }
  // Gives the handshakes time to fill the queue before the measured dial.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  auto r = env().DialTcp("127.0.0.1", full.port, 300ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (r.has_value()) GTEST_SKIP() << "this kernel accepted beyond the backlog";
  EXPECT_EQ(r.error().kind(), Error::Kind::kTimeout);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + full.port + ": i/o timeout");
  // Slightly under the 300ms limit, to allow for timer rounding.
  EXPECT_GE(elapsed, 290ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(ResolveStream, NameLookupGivesUpAtTheDeadline) {
  // A resolver that answers numeric requests "not numeric" and holds name
  // lookups until released, as a resolver whose server stopped answering.
  std::promise<void> release;
  // The stalled lookup outlives the ResolveStream call, so the resolver holds its own copies of
  // this future and of the shared counter, not references to locals.
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<int>>(0);
  posix::Resolver stalled = [released, finished](const char*, const char* port,
                                                 const struct addrinfo* hints,
                                                 struct addrinfo** out) {
    // The numeric attempt must fail at once: ResolveStream then goes on to the name lookup, the
    // one meant to stall. It returns before the counter, so `finished` counts name lookups only.
    if (hints->ai_flags & AI_NUMERICHOST) return EAI_NONAME;
    released.wait();
    // Looks up a literal whatever the host, so the late answer needs no name server.
    int rc = ::getaddrinfo("127.0.0.1", port, hints, out);
    ++*finished;
    return rc;
  };
  auto start = std::chrono::steady_clock::now();
  auto r = posix::ResolveStream("db.example", "5432", start + 200ms, stalled);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::kTimeout);
  EXPECT_EQ(r.error().message(), "dial tcp: lookup db.example: i/o timeout");
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 2s);

  // The late lookup still finishes (and frees its answer) on its own thread.
  release.set_value();
  // Waits up to 2 seconds, 200 steps of 10ms, and ends as soon as the lookup has returned.
  for (int i = 0; i < 200 && finished->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished->load(), 1);
}

TEST(ResolveStream, LiteralsStayOnTheCallersThreadAndNamesResolve) {
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  int calls = 0;
  // Captures locals by reference and counts in a plain int, which works because a literal is
  // resolved on the calling thread before ResolveStream returns.
  posix::Resolver recording = [&](const char* host, const char* port, const struct addrinfo* hints,
                                  struct addrinfo** out) {
    ++calls;
    seen = std::this_thread::get_id();
    return ::getaddrinfo(host, port, hints, out);
  };
  auto literal =
      posix::ResolveStream("127.0.0.1", "5432", std::chrono::steady_clock::now() + 2s, recording);
  ASSERT_TRUE(literal.has_value()) << literal.error().message();
  // One call means the numeric attempt was enough and no name lookup followed.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, caller);

  auto name = posix::ResolveStream("localhost", "5432", std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_NE((*name)->ai_addr, nullptr);

  // The .invalid domain is reserved and never resolves, so a failure is certain; only its kind
  // depends on how fast the resolver answers.
  auto unknown =
      posix::ResolveStream("no-such-host.invalid", "5432", std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(unknown.has_value());
  if (unknown.error().kind() == Error::Kind::kTimeout)
    GTEST_SKIP() << "the resolver here did not answer in time";
  EXPECT_EQ(unknown.error().kind(), Error::Kind::kConnection);
  // rfind with position 0 tests for a prefix; the resolver's own text follows it.
  EXPECT_EQ(unknown.error().message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u)
      << unknown.error().message();
}

TEST(RealEnvClock, SleepForAndStop) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(env().SleepFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  StopSignal open;
  start = std::chrono::steady_clock::now();
  // A signal that stays open must not shorten the sleep, and the result is true as it is without a
  // signal.
  EXPECT_TRUE(env().SleepFor(30ms, &open));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  StopSignal closed;
  // Closed before the sleep begins, so SleepFor has to look at the state of the signal and not
  // just wait for a wake-up.
  closed.Close();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(env().SleepFor(10s, &closed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Closing from another thread wakes the sleeper early.
  StopSignal later;
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    later.Close();
  });
  start = std::chrono::steady_clock::now();
  // Passes even if the closer is faster and closes first, since a closed signal also ends the
  // sleep. The limit of 5s is far below the 20s asked for, so a slow machine does not blur the
  // result.
  EXPECT_FALSE(env().SleepFor(20s, &later));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The thread refers to `later`, so it must end before that goes out of scope.
  closer.join();

  EXPECT_LT(std::chrono::abs(env().Now() - std::chrono::system_clock::now()), 1s);
}

}  // namespace
}  // namespace nodewarden::platform
