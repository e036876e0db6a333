/*
 * Keeps two short strings in one small file, with separate Windows and POSIX bodies behind the
 * same functions. Both write a randomly named temporary file in the target directory and then
 * rename it over the final name, so a failed write leaves the earlier state in place. Reading
 * reports every failure as nullopt, so a caller cannot tell a missing file from an invalid one.
 */
#include "engine/mssql/ha_state_file.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <fmt/format.h>

#include <cerrno>

#include "common/random.hpp"

namespace nodewarden::engine::mssql {

namespace {
// Longer content is not a state this agent wrote.
constexpr size_t kMaxContent = 4096;

// Eight bytes give 16 hex digits; the two-digit padding keeps the length fixed, for example 0x0a
// becomes "0a".
std::string RandomSuffix() {
  uint8_t b[8] = {};
  SystemRandom(b, sizeof b);
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}
}  // namespace

// Nothing is escaped, so neither part may contain "|" if ParseHaState is to return the same
// values.
std::string FormatHaState(const HaState& state) { return state.role + "|" + state.group; }

// "A|B|C" splits at 1, leaving "B|C", which is cut to "B". Nothing is trimmed: a trailing line
// break would become part of the group.
std::optional<HaState> ParseHaState(std::string_view content) {
  const auto bar = content.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view group = content.substr(bar + 1);
  if (const auto next = group.find('|'); next != std::string_view::npos) {
    group = group.substr(0, next);
  }
  return HaState{std::string(content.substr(0, bar)), std::string(group)};
}

std::string HaStatePath(const std::string& dir) {
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  // The empty test comes first because back() needs a character; an empty directory yields the
  // bare file name.
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') {
    return dir + std::string(kHaStateFileName);
  }
  return dir + kSep + std::string(kHaStateFileName);
}

#ifdef _WIN32

std::optional<HaState> ReadHaState(platform::Env& env, const std::string& dir) {
  (void)env;
  const std::string path = HaStatePath(dir);
  // Looks at the name itself, so a link shows up as a reparse point before anything is opened.
  const DWORD attrs = GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // One byte more than the limit makes excess visible: 4096 bytes are accepted, while a longer
  // file fills 4097 and is refused.
  std::string content(kMaxContent + 1, '\0');
  DWORD got = 0;
  const BOOL ok = ReadFile(h, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  CloseHandle(h);
  if (!ok || got > kMaxContent) return std::nullopt;
  content.resize(got);
  return ParseHaState(content);
}

Status WriteHaState(platform::Env& env, const std::string& dir, const HaState& state) {
  (void)env;
  const std::string path = HaStatePath(dir);
  const std::string tmp = path + "." + RandomSuffix() + ".tmp";
  // CREATE_NEW fails if the name already exists, so no existing file is overwritten.
  HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(Error::Io(fmt::format("open {}: error {}", tmp, GetLastError())));
  }
  const std::string content = FormatHaState(state);
  DWORD wrote = 0;
  const BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr);
  // Closed before the delete or move below, because the handle was opened without sharing.
  CloseHandle(h);
  if (!ok || wrote != content.size()) {
    DeleteFileA(tmp.c_str());
    return Fail(Error::Io(fmt::format("write {}: error {}", tmp, GetLastError())));
  }
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Saved first, since DeleteFileA can change the last error.
    const DWORD err = GetLastError();
    DeleteFileA(tmp.c_str());
    return Fail(Error::Io(fmt::format("rename {}: error {}", path, err)));
  }
  return {};
}

#else

std::optional<HaState> ReadHaState(platform::Env& env, const std::string& dir) {
  // The temporary directory is shared: a file another user put there, or a
  // link, is no state this agent wrote.
  auto content = env.ReadOutsideFile(
      HaStatePath(dir), {.max_bytes = kMaxContent, .follow_link = false, .own_only = true});
  if (!content) return std::nullopt;
  return ParseHaState(*content);
}

Status WriteHaState(platform::Env& env, const std::string& dir, const HaState& state) {
  const std::string suffix = "." + RandomSuffix() + ".tmp";
  // The same suffix goes into the bare name and the full path, so creating and renaming address
  // one file.
  const std::string name = std::string(kHaStateFileName) + suffix;
  if (auto st = env.CreateFileIn(dir, name, FormatHaState(state), 0644); !st) return st;
  const std::string tmp = HaStatePath(dir) + suffix;
  // rename replaces a link at the name instead of writing through it.
  if (auto st = env.Rename(tmp, HaStatePath(dir)); !st) {
    (void)env.Remove(tmp);
    // Returns the rename's error; the result of the cleanup is dropped so it cannot hide the
    // cause.
    return st;
  }
  return {};
}

#endif

}  // namespace nodewarden::engine::mssql
