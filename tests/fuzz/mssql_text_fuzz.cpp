// The texts the SQL Server engine reads or builds from outside input: the HA
// state file, @@VERSION, Get-Volume's JSON, server-side paths, the USE
// statement, connection-string values and the UTF-16 the driver hands over.

#include <string>

#include "common/text.hpp"
#include "engine/mssql/ha_state_file.hpp"
#include "engine/mssql/odbc.hpp"
#include "engine/mssql/probe.hpp"
#include "engine/mssql/query_processor.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

namespace ms = nodewarden::engine::mssql;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nodewarden::fuzz::QuietLog();
  const std::string_view text = nodewarden::fuzz::AsText(data, size);

  // The state file: a parsed state written back parses to itself.
  if (auto state = ms::ParseHaState(text)) {
    FUZZ_CHECK(ms::ParseHaState(ms::FormatHaState(*state)) == state, "state round trip");
    FUZZ_CHECK(state->role.find('|') == std::string::npos, "role without bar");
  } else {
    FUZZ_CHECK(text.find('|') == std::string_view::npos, "a bar makes a state");
  }

  (void)ms::VersionFromText(text);
  (void)ms::ParentDirectory(text);
  if (auto bytes = ms::VolumeBytes(text)) (void)ms::DiskFigures(bytes->first, bytes->second);

  // USE [..]: undoing the doubling gives the name back, and no single "]"
  // is left inside the brackets.
  const std::string use = ms::UseStatement(text);
  FUZZ_CHECK(use.starts_with("USE [") && use.ends_with("]"), "use brackets");
  const std::string_view inner(use.data() + 5, use.size() - 6);
  std::string name;
  for (size_t i = 0; i < inner.size(); ++i) {
    name += inner[i];
    if (inner[i] == ']') {
      FUZZ_CHECK(i + 1 < inner.size() && inner[i + 1] == ']', "lone bracket");
      ++i;
    }
  }
  FUZZ_CHECK(name == text, "use name");

  // A password is carried whole inside its braces, or refused.
  ms::odbc::LoginSettings s{
      .driver = "/d.so", .host = "h", .port = "1", .password = std::string(text)};
  if (auto conn = ms::odbc::ConnectionString(s)) {
    FUZZ_CHECK(conn->find("PWD={" + std::string(text) + "};") != std::string::npos,
               "password kept");
  } else {
    FUZZ_CHECK(
        text.find('}') != std::string_view::npos || text.find('\0') != std::string_view::npos,
        "refused only for a closing brace or NUL");
  }

  // UTF-16 from the driver: any code units convert; valid UTF-8 survives.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2)
    units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const std::string utf8 = ms::odbc::Utf16ToUtf8(units);
  FUZZ_CHECK(nodewarden::IsValidUtf8(utf8), "utf-16 gives valid utf-8");
  if (nodewarden::IsValidUtf8(text)) {
    FUZZ_CHECK(ms::odbc::Utf16ToUtf8(ms::odbc::Utf8ToUtf16(text)) == text, "utf-8 round trip");
  }
  return 0;
}
