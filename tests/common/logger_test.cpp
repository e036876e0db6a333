/*
 * Checks the log's line format, its file handling and the escaping of messages, and at the end how
 * errors chain. Most tests point the process-wide logger at a file in a temporary directory, log,
 * and read the file back. Since that logger is shared, they switch it back to stderr before they
 * end, so that later tests do not write into a directory that is gone. The time prefix is 20 bytes
 * long, which is why the text of a line is read from position 20.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace nodewarden::log {
namespace {

TEST(Logger, PrefixIsLocalDateAndTimeWithSlashesAndColons) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC-3", 1);  // POSIX spelling of three hours east
  ::tzset();
  EXPECT_EQ(Logger::Prefix(0), "1970/01/01 03:00:00 ");
  // 1718000000 is 06:13:20 in UTC, so three hours east it is 09:13:20.
  EXPECT_EQ(Logger::Prefix(1718000000), "2024/06/10 09:13:20 ");
  // A variable that was unset must be unset again; setting it to nothing would not be the same
  // state for later tests.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  testing::TempDir tmp;
  const std::string path = tmp.Path("agent.log");
  ASSERT_TRUE(Logger::Global().OpenFile(path).has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long payloads make a torn write visible.
      const std::string payload(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Logf("T{} {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  // The logger must not add a second line feed here. The blank line it would make matches neither
  // the marker nor the pattern below, and the test would fail.
  Log("already ends in a line feed\n");
  Logger::Global().UseStderr();

  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} T(\d) \d+ ([a-h])+$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("already ends") != std::string::npos) {
      EXPECT_EQ(line.substr(20), "already ends in a line feed");
      continue;
    }
    ++count;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    // Ties the payload to its thread: a line from T3 must end in the letter d.
    EXPECT_EQ(line.back(), static_cast<char>('a' + (m[1].str()[0] - '0')));
    // The space after the thread digit is at position 22, and the next one ends the line number.
    // For "T3 12 " that second space is at 25, so the payload starts at 26 and the line is 2026
    // bytes long.
    EXPECT_EQ(line.size(), line.find(' ', line.find(' ', 22) + 1) + 1 + 2000);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Returns just the nine permission bits. EXPECT is used because ASSERT does not compile in a
// function that returns a value; if stat fails, the zeroed struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log holds SQL texts the server sent, passwords included.
TEST(Logger, LogFileIsPrivateToItsOwner) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // none: the file is created
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"created", std::nullopt, 0600},
      {"left world-readable by an older version", 0644, 0600},
      {"group-readable", 0640, 0600},
      {"already private", 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string path = tmp.Path("agent.log");
    // An existing file is given its mode first, to show that opening it narrows the mode and not
    // only that creation sets it.
    if (c.existing) {
      tmp.WriteFile("agent.log", "earlier line\n", *c.existing);
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);  // past the umask
    }
    ASSERT_TRUE(Logger::Global().OpenFile(path).has_value());
    Log("a line");
    Logger::Global().UseStderr();
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_NE(ReadAll(path).find("a line"), std::string::npos);
  }
  // A device stands for no file of ours: its mode stays.
  const mode_t null_mode = ModeOf("/dev/null");
  ASSERT_TRUE(Logger::Global().OpenFile("/dev/null").has_value());
  Logger::Global().UseStderr();
  EXPECT_EQ(ModeOf("/dev/null"), null_mode);
}

TEST(Logger, RotatesWhileRunningBeforeAWriteWouldPassTheLimit) {
  // Every line is the 20-byte time prefix, the message and a line feed.
  constexpr uint64_t kLimit = 100;
  // 20 bytes of prefix, 79 of message and the line feed make exactly 100.
  const std::string fills_to_limit(kLimit - 21, 'a');  // one 100-byte line
  testing::TempDir tmp;
  const std::string path = tmp.Path("agent.log");
  const std::string old = path + ".old";
  ASSERT_TRUE(Logger::Global().OpenFile(path, kLimit).has_value());

  Log(fills_to_limit);
  EXPECT_EQ(std::filesystem::file_size(path), kLimit);  // exactly the limit is kept
  EXPECT_FALSE(std::filesystem::exists(old));

  // The limit is checked before the write: 100 + 22 bytes would pass it, so the full file moves to
  // .old and the new line starts a fresh one.
  Log("b");  // would make it 122 bytes
  EXPECT_EQ(std::filesystem::file_size(old), kLimit);
  EXPECT_NE(ReadAll(old).find(fills_to_limit), std::string::npos);
  EXPECT_EQ(ReadAll(path).substr(20), "b\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(old), 0600u);

  // A file cut short by someone else is not moved early: 22 bytes written
  // and 80 more would pass the limit, but the file is empty.
  std::filesystem::resize_file(path, 0);
  Log(std::string(80 - 21, 'c'));
  EXPECT_EQ(std::filesystem::file_size(path), 80u);
  // If the 80-byte line had caused a move, .old would have been replaced and would no longer hold
  // the first line.
  EXPECT_NE(ReadAll(old).find(fills_to_limit), std::string::npos);

  // When the move fails, the lines still reach the file in hand.
  std::filesystem::remove(old);
  // A file cannot be renamed over a directory, so this makes the move fail. The file then grows
  // past the limit to 180 bytes, as keeping the line counts for more than the limit.
  std::filesystem::create_directories(old + "/blocker");
  Log(fills_to_limit);
  EXPECT_EQ(std::filesystem::file_size(path), 80u + kLimit);
  Logger::Global().UseStderr();
}

TEST(Logger, EscapesWhatCouldStartOrDisguiseALine) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Line feed, carriage return and tab get their short forms; other control bytes and bytes that
  // are not valid UTF-8 become \x with two hex digits. C1 controls are escaped although their
  // encoding is valid, while U+00A0, the first character after them, is kept. A cut sequence must
  // not swallow what follows: after e6 97 the line feed is still escaped on its own. The NEL and
  // CSI text is split into two literals because the letter b would otherwise be read as part of
  // the hex escape.
  const std::vector<Case> cases = {
      {"forged line", "PING\n2099/01/01 00:00:00 FORGED LINE",
       "PING\\n2099/01/01 00:00:00 FORGED LINE"},
      {"carriage return", "a\r\nb\rc", "a\\r\\nb\\rc"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", "ad\0min"s, "ad\\x00min"},
      {"escape sequence", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"other C0 and DEL", "\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"valid UTF-8 kept", "bağlantı şifre ÇÖÜ 日本 \U0001F600 \u00a0",
       "bağlantı şifre ÇÖÜ 日本 \U0001F600 \u00a0"},
      {"backslash and quotes kept", R"(C:\data\pg "x" \n)", R"(C:\data\pg "x" \n)"},
      {"C1 control (NEL, CSI)",
       "a\xc2\x85"
       "b\xc2\x9b",
       "a\\xc2\\x85b\\xc2\\x9b"},
      {"stray continuation and bad lead", "\x80\xff\xfe", "\\x80\\xff\\xfe"},
      {"cut sequence", "ab\xc5", "ab\\xc5"},
      {"cut before a newline", "\xe6\x97\n", "\\xe6\\x97\\n"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the buffer shows that AppendEscaped adds to it and does not replace it.
    std::string out = "kept:";
    AppendEscaped(c.in, out);
    EXPECT_EQ(out, "kept:" + c.want);
    // The quick scan and the escaping must agree: no unsafe byte is reported exactly when escaping
    // leaves the text as it was.
    EXPECT_EQ(FirstUnsafeByte(c.in) == std::string_view::npos, c.in == c.want);
  }
}

// Whatever a message holds, each Log, Logf and batched line is one line in
// the file; only a single line feed ending the message is its line end.
TEST(Logger, EveryMessageIsOneLineInTheFile) {
  using namespace std::string_literals;
  testing::TempDir tmp;
  const std::string path = tmp.Path("agent.log");
  ASSERT_TRUE(Logger::Global().OpenFile(path).has_value());
  std::vector<std::string> hooked;
  // The lambda refers to the local vector, so the hook must be removed before the test returns.
  Logger::Global().SetHook([&hooked](std::string_view line) { hooked.emplace_back(line); });
  Log("PING\n2099/01/01 00:00:00 FORGED LINE");
  // Here the "\r\n" belongs to an argument in the middle of the line, so it is escaped. The s
  // suffix keeps the bytes after the NUL, which a plain C string would lose.
  Logf("Komut: {} (sonu)", "a\0b\r\n"s);
  Log("ends in its own line feed\n");
  {
    // The inner block ends the batch before the hook is removed and the file is read, so its lines
    // must have been written by then.
    LineBatch batch;
    batch.Logf("Yavaş sorgu bulundu ({} ms): {}", 5, "SELECT 1\n2099/01/01 00:00:00 X\x1b");
    batch.Logf("plain {}", "line");
  }
  Logger::Global().SetHook(nullptr);
  Logger::Global().UseStderr();

  const std::vector<std::string> want = {
      "PING\\n2099/01/01 00:00:00 FORGED LINE",
      "Komut: a\\x00b\\r\\n (sonu)",
      "ends in its own line feed",
      "Yavaş sorgu bulundu (5 ms): SELECT 1\\n2099/01/01 00:00:00 X\\x1b",
      "plain line",
  };
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  EXPECT_EQ(lines, want);
  ASSERT_EQ(hooked.size(), want.size());
  // The hook receives the whole line with its prefix and line feed, while getline has cut the line
  // feed off the text read from the file.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(hooked[i].substr(20), want[i] + "\n");
}

// Each Wrap puts its text and ": " in front, so the outermost step comes first. The kind of the
// innermost error shows through all layers, and cause() goes back one layer, not to the root.
TEST(Error, WrapChainsMessagesAndKeepsTheCauseKind) {
  Error root = Error::Timeout("program killed after 60s");
  Error outer = root.Wrap("exec pg_ctl").Wrap("promotion");
  EXPECT_EQ(outer.message(), "promotion: exec pg_ctl: program killed after 60s");
  EXPECT_TRUE(outer.Is(Error::Kind::kTimeout));
  EXPECT_FALSE(outer.Is(Error::Kind::kNotFound));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "exec pg_ctl: program killed after 60s");
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

}  // namespace
}  // namespace nodewarden::log
