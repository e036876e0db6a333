// The real Env's reader of files named from outside, and its writes into
// directories others may write to, on this machine's file systems.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Env& env() { return RealEnv(); }

// The parts of a file's state that a stray write or chmod would change, compared as a whole by the
// defaulted operator.
struct Meta {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint64_t size = 0;
  bool operator==(const Meta&) const = default;
};

// Uses lstat, so a symbolic link is described itself and not its target. If the call fails, the
// test is marked as failed and the zeros of the initialised struct are returned.
Meta MetaOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
  // result compares with a plain 0644.
  return {static_cast<uint32_t>(st.st_mode & 07777), st.st_uid, static_cast<uint64_t>(st.st_size)};
}

// Falls back to 65534 where the user database has no such entry; chown takes a number and needs no
// matching account.
uid_t NobodyUid() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(65534);
}

// Opens `path` on another thread so that an open that blocks fails the test
// instead of hanging it; `release` unblocks such an open afterwards.
Expected<std::string> ReadWithin(const std::string& path, const OutsideFileOptions& options,
                                 const std::function<void()>& release = {}) {
  // launch::async forces a thread of its own. A deferred task would not start until get(), so the
  // timed wait could never see it ready. Capturing by reference is fine because get() below waits
  // for the task before this function returns.
  auto read = std::async(std::launch::async, [&] { return env().ReadOutsideFile(path, options); });
  if (read.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " blocked";
    // Without this, get() would wait for the blocked open forever. For the FIFO, release opens the
    // write end, which lets the waiting reader go on.
    if (release) release();
  }
  return read.get();
}

TEST(OutsideFile, RefusesAllButRegularFilesOnDiskWithoutBlocking) {
  TempDir dir;
  const std::string regular = dir.WriteFile("postgresql.conf", "max_connections = 100\n");
  const std::string link = dir.Path("link.conf");
  std::filesystem::create_symlink(regular, link);
  const std::string fifo = dir.Path("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer ends an open that waits for one.
  auto release_fifo = [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); };

  struct Case {
    std::string name;
    std::string path;
    bool follow_link;
    std::string want_text;   // the content, when read
    std::string want_error;  // else the error's text
    // Refusals by file type share this default; the missing file is the one case that names
    // another kind.
    Error::Kind want_kind = Error::Kind::kIo;
  };
  const std::vector<Case> cases = {
      {"regular file", regular, false, "max_connections = 100\n", ""},
      {"link followed where asked", link, true, "max_connections = 100\n", ""},
      {"link refused where not", link, false, "", "open " + link + ": a symbolic link"},
      {"FIFO without a writer", fifo, true, "", "open " + fifo + ": not a regular file"},
      {"endless device", "/dev/zero", true, "", "open /dev/zero: not a regular file"},
      // Regular by their mode, but kernel interfaces: /proc/kmsg blocks and
      // takes the kernel's messages from syslog.
      {"procfs", "/proc/self/status", true, "",
       "open /proc/self/status: a file of a kernel pseudo file system"},
      {"procfs kmsg", "/proc/kmsg", true, "",
       "open /proc/kmsg: a file of a kernel pseudo file system"},
      {"sysfs", "/sys/kernel/uevent_seqnum", true, "",
       "open /sys/kernel/uevent_seqnum: a file of a kernel pseudo file system"},
      {"missing", dir.Path("absent.conf"), true, "",
       "open " + dir.Path("absent.conf") + ": No such file or directory", Error::Kind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The release goes with each case but runs only if the read is still blocked after the wait.
    auto got = ReadWithin(c.path, {.follow_link = c.follow_link}, release_fifo);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want_text);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(got.error().kind(), c.want_kind);
    }
  }
}

TEST(OutsideFile, SizeCapRefusesLargerFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    size_t size;
    uint64_t cap;
    bool fits;
  };
  // The first case shows that a cap of zero is a real limit and does not mean "no limit": an empty
  // file still fits. A file of exactly the cap passes and one byte more is refused.
  const std::vector<Case> cases = {
      {"empty", 0, 0, true},
      {"exactly the cap", 70000, 70000, true},
      {"one byte over", 70001, 70000, false},
      {"several chunks under", 300000, 1 << 20, true},
      {"far over", 3 << 20, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.size, 'k');
    const std::string path = dir.WriteFile("sized", content);
    auto got = env().ReadOutsideFile(path, {.max_bytes = c.cap});
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Compares inside EXPECT_TRUE, so a mismatch does not print up to 300000 characters.
      EXPECT_TRUE(*got == content);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), Error::Kind::kInvalid);
      // The message gives the file's full size, 3145728 bytes in the last case, and not the number
      // of bytes read before giving up.
      EXPECT_EQ(got.error().message(), "read " + path + ": " + std::to_string(c.size) +
                                           " bytes, more than the " + std::to_string(c.cap) +
                                           " allowed");
    }
  }
}

TEST(OutsideFile, StreamsAtOffsetsAndStopsWhenTold) {
  TempDir dir;
  std::string content;
  // Every line holds a different number, so a read from a wrong offset shows in the text. The
  // lines add up to 288890 bytes, far more than one chunk.
  for (int i = 0; i < 50000; ++i) content += std::to_string(i) + "\n";
  const std::string path = dir.WriteFile("server.log", content);
  // The opened file goes on looking at this signal through the pointer, so the signal must outlive
  // it; declaring it first ensures that.
  StopSignal stop;
  auto file = env().OpenOutsideFile(path, {.stop = &stop});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ((*file)->size(), content.size());

  std::string chunk(1000, '\0');
  auto got = (*file)->Read(chunk.data(), chunk.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(chunk, content.substr(0, 1000));
  // Asks for 1000 bytes where only 10 remain. The short count in *got is a success, and the rest
  // of chunk still holds older bytes, hence the cut to *got below. The read position must stay at
  // 1000, which the next Read relies on.
  got = (*file)->ReadAt(chunk.data(), chunk.size(), content.size() - 10);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(chunk.substr(0, *got), content.substr(content.size() - 10));
  // Sequential reads go on where the last one ended.
  got = (*file)->Read(chunk.data(), 5);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(chunk.substr(0, 5), content.substr(1000, 5));

  // Closing the signal after the open must stop the next read, although most of the file is still
  // unread.
  stop.Close();
  got = (*file)->Read(chunk.data(), chunk.size());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(Error::Kind::kCanceled));
  // The signal is closed before this call starts, and the error then names the path and the
  // reason.
  auto whole = env().ReadOutsideFile(path, {.stop = &stop});
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "read " + path + ": stopped");
}

TEST(OutsideFile, DirectoryOpensButDoesNotRead) {
  TempDir dir;
  // Opening a directory is allowed; the refusal comes from the read, with the system's own text.
  auto file = env().OpenOutsideFile(dir.path(), {});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  char c;
  auto got = (*file)->Read(&c, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read " + dir.path() + ": Is a directory");
}

TEST(OutsideFile, OwnOnlyRefusesAnotherUsersFile) {
  // Only root may change a file's owner, so other users skip the whole test.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  TempDir dir;
  const std::string mine = dir.WriteFile("mine", "PRIMARY|AG");
  const std::string theirs = dir.WriteFile("theirs", "PRIMARY|FORGED_AG");
  // A group of -1 leaves the group as it is.
  ASSERT_EQ(::chown(theirs.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);

  EXPECT_EQ(env().ReadOutsideFile(mine, {.own_only = true}).value_or("?"), "PRIMARY|AG");
  auto forged = env().ReadOutsideFile(theirs, {.own_only = true});
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().message(), "open " + theirs + ": owned by user " +
                                          std::to_string(NobodyUid()) + ", not by the agent's");
  // The same file is readable without own_only, which shows that its owner was the sole reason for
  // the refusal above.
  EXPECT_EQ(env().ReadOutsideFile(theirs, {}).value_or("?"), "PRIMARY|FORGED_AG");
}

TEST(CreateFileIn, MakesANewFileAndNeverWritesThroughWhatIsThere) {
  TempDir dir;
  // Under this mask a plain create with 0644 would end up as 0600. The check below wants 0644, so
  // CreateFileIn has to give the mode asked for whatever the umask is.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(env().CreateFileIn(dir.path(), "promote.trigger", "", 0644).has_value());
  ::umask(old_mask);
  EXPECT_EQ(MetaOf(dir.Path("promote.trigger")), (Meta{0644, ::geteuid(), 0}));

  // A stand-in for a root-only file that a link at the name points to.
  const std::string victim = dir.WriteFile("shadow", std::string(39, 's'), 0600);
  // The victim starts at mode 0600 and 39 bytes. Writing "data" through a link would make it 4
  // bytes or longer than 39, and passing the mode on would make it 0644, so either shows in the
  // comparison.
  const Meta before = MetaOf(victim);
  struct Case {
    std::string name;
    // Receives the full path at which to put the obstacle. The regular file case cuts it back to
    // the last component because TempDir::WriteFile takes a name inside the directory.
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }},
      {"dangling link",
       [&](const std::string& p) { std::filesystem::create_symlink(dir.Path("nowhere"), p); }},
      {"regular file",
       [&](const std::string& p) { dir.WriteFile(p.substr(p.rfind('/') + 1), "x"); }},
      {"FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference gives the index of the case, which works only because c is a
    // reference into the vector. Separate names keep one case's obstacle out of the next.
    const std::string name = "planted-" + std::to_string(&c - cases.data());
    c.plant(dir.Path(name));
    auto st = env().CreateFileIn(dir.path(), name, "data", 0644);
    ASSERT_FALSE(st.has_value());
    // A dangling link must count as existing too. An open that followed it would create its
    // target, which the check on "nowhere" would find.
    EXPECT_EQ(st.error().message(), "create " + dir.Path(name) + ": File exists");
    EXPECT_EQ(MetaOf(victim), before);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("nowhere")));
  }

  // The name must be a single component inside the directory: empty, the two dot names and
  // anything with a slash are refused as invalid before they can lead elsewhere.
  for (const std::string bad : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(bad);
    auto st = env().CreateFileIn(dir.path(), bad, "", 0644);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), Error::Kind::kInvalid);
  }
  // A missing directory is an error; it is not created on the way.
  EXPECT_FALSE(env().CreateFileIn(dir.Path("missing"), "f", "", 0644).has_value());
}

TEST(CreateFileIn, AWriteThatFailsPartWayLeavesNothing) {
  TempDir dir;
  // A file size limit stands in for a full disk: the write stops short.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ ends the process by default. With it ignored, a write beyond the limit returns an
  // error that CreateFileIn can handle.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowers only the soft limit. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Of the 5000 bytes only the first 1000 fit under the limit, so the failure comes after part of
  // the file is on disk.
  auto st = env().CreateFileIn(dir.path(), "script.js", std::string(5000, 'p'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler are already restored here, because a failing ASSERT leaves the
  // function at once and later tests would inherit them.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("write " + dir.Path("script.js") + ": "))
      << st.error().message();
  // The part already written must be removed, or a reader could take the cut script for a whole
  // one.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("script.js")));
}

TEST(RemoveFileIn, RemovesOnlyRegularFilesAndNeverFollows) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "keep", 0600);
  std::filesystem::create_symlink(victim, dir.Path("link"));
  dir.WriteFile("plain", "old");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);

  // The last argument restricts removal to files of the agent's own user, as the root-only part at
  // the end shows.
  EXPECT_TRUE(env().RemoveFileIn(dir.path(), "plain", true).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("plain")));
  for (const std::string name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    // Passes false, so the refusal can only come from the file type and not from the owner.
    auto st = env().RemoveFileIn(dir.path(), name, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "remove " + dir.Path(name) + ": not a regular file");
  }
  // Asks about the link itself; exists() would follow it and could not tell whether the link is
  // still there.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path("link")));
  EXPECT_EQ(MetaOf(victim).size, 4u);
  auto missing = env().RemoveFileIn(dir.path(), "plain", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Error::Kind::kNotFound));

  // A condition and not a skip, so the checks above still count for ordinary users.
  if (::geteuid() == 0) {
    const std::string theirs = dir.WriteFile("theirs", "x");
    ASSERT_EQ(::chown(theirs.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(env().RemoveFileIn(dir.path(), "theirs", true).has_value());
    EXPECT_TRUE(std::filesystem::exists(theirs));
    // Lifting the owner restriction removes the very file that was refused before.
    EXPECT_TRUE(env().RemoveFileIn(dir.path(), "theirs", false).has_value());
  }
}

}  // namespace
}  // namespace nodewarden::platform
