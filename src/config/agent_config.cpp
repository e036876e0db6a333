/*
 * Turns the agent's YAML settings into an AgentConfig and back. LoadAgentConfig ties the parts
 * together: getConfigPath picks a path, a Stat on it decides between writing a default file and
 * reading the one that is there, and ParseAgentConfig fills the record and then derives the Auth
 * flags. The reading helpers report bad input by throwing YAML exceptions, which ParseAgentConfig
 * catches and returns as an Error. The writing side builds the text by hand, so NeedsQuotes has to
 * decide which values need quotes to read back unchanged.
 */
#include "config/agent_config.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string_view>

#include "common/logger.hpp"

namespace nodewarden::config {
namespace {

using log::Logf;

constexpr uint32_t kConfigFileMode = 0600;
// Others may list and enter the directory; the file inside stays closed to them through its own
// mode.
constexpr uint32_t kConfigDirMode = 0755;

// Reads `key` of `node` into a text field. A missing or null key leaves the
// field empty; any scalar is taken as its literal text, so an unquoted port
// number reads as "5432".
void ReadText(const YAML::Node& node, const char* key, std::string& out) {
  // Indexing a const Node does not insert the key, so a lookup leaves the document unchanged.
  const YAML::Node v = node[key];
  // The `!v` test has to come first: IsNull throws on the node that a missing key yields.
  if (!v || v.IsNull()) return;
  if (!v.IsScalar()) {
    throw YAML::RepresentationException(v.Mark(), std::string("cannot read a ") +
                                                      (v.IsMap() ? "mapping" : "sequence") +
                                                      " into the text field " + key);
  }
  out = v.Scalar();
}

// A missing or null key keeps the value `out` already has. In ParseAgentConfig that is false, so
// trust_cert is off unless the file turns it on, although DefaultAgentConfig sets it.
void ReadFlag(const YAML::Node& node, const char* key, bool& out) {
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return;
  out = v.as<bool>();  // throws a RepresentationException for non-flags
}

// A section that is absent or null reads as empty; a scalar or list in its
// place is a format error.
YAML::Node Section(const YAML::Node& root, const char* key) {
  YAML::Node v = root[key];
  if (v && !v.IsNull() && !v.IsMap()) {
    throw YAML::RepresentationException(v.Mark(),
                                        std::string("section ") + key + " must be a mapping");
  }
  // An absent section tests false and the caller skips it. A null one ("mongo:" with nothing
  // below) tests true, but lookups in it find no key, so its fields stay empty as well.
  return v;
}

// Texts that YAML would read as something else (numbers, flags, null, the
// empty text) or that hold control characters get double quotes; the rest
// are written plainly.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // Read as unsigned, so the bytes of UTF-8 letters (0x80 and above) do not count as control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;  // only an escape keeps them
  }
  try {
    // A trial run: the text is loaded as a document of its own and must come back as the same
    // scalar. "a: b" comes back as a mapping and "abc #x" as "abc", so both get quotes.
    YAML::Node n = YAML::Load(s);
    if (!n.IsScalar() || n.Scalar() != s) return true;
    // A plain scalar that parses as a number, flag or null changes type.
    static constexpr std::string_view kSpecial[] = {
        "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
        "FALSE", "yes",  "Yes",  "YES",  "no",   "No",   "NO",   "on",    "On",
        "ON",    "off",  "Off",  "OFF",  "y",    "Y",    "n",    "N"};
    for (auto w : kSpecial) {
      if (s == w) return true;
    }
    double d;
    // Catches ports: "5432" decodes as a number and is written as "5432" in quotes, while
    // "localhost:50051" does not and stays plain.
    if (YAML::convert<double>::decode(n, d)) return true;
  } catch (const YAML::Exception&) {
    // Text that YAML cannot parse alone, such as "[abc", cannot stand plainly either.
    return true;
  }
  // Leading or trailing blanks and YAML indicators cannot stand plainly.
  if (s.front() == ' ' || s.back() == ' ') return true;
  // This may quote more than YAML strictly needs, for instance "-abc". That does no harm, since
  // ReadText gives the same text for both forms.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos)
    return true;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
  return false;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      // Inside double quotes YAML treats a backslash as the start of an escape, so each one is
      // doubled.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Always two hex digits, as YAML's \x escape requires: byte 7 becomes \x07.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void Text(std::string& out, int indent, const char* key, const std::string& value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += key;
  out += ": ";
  out += NeedsQuotes(value) ? Quote(value) : value;
  out += '\n';
}

void Flag(std::string& out, int indent, const char* key, bool value) {
  out.append(static_cast<size_t>(indent), ' ');
  out += key;
  out += value ? ": true\n" : ": false\n";
}

// Any Stat error counts as absent, so getConfigPath moves on to its next candidate.
bool Exists(platform::Env& env, const std::string& path) { return env.Stat(path).has_value(); }

std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Users and passwords stay empty here, which is why the Auth flags can keep their initial false.
AgentConfig DefaultAgentConfig() {
  AgentConfig c;
  c.Key = "node_code";
  c.Name = "Agent";
  c.PostgreSQL.Port = "5432";
  c.PostgreSQL.Cluster = "postgres";
  c.Mongo.Port = "27017";
  c.Mongo.Replset = "rs0";
  c.MSSQL.Port = "1433";
  c.MSSQL.Database = "master";
  c.MSSQL.TrustCert = true;
  c.GRPC.ServerAddress = "localhost:50051";
  return c;
}

// Key names and nesting must match what ParseAgentConfig reads. The Auth flags are not written
// because parsing derives them again. Empty fields are written as "" rather than left out, so a
// new file shows which keys can be filled in.
std::string SerializeAgentConfig(const AgentConfig& c) {
  constexpr int kIndent = 4;
  std::string out;
  Text(out, 0, "key", c.Key);
  Text(out, 0, "name", c.Name);
  out += "postgresql:\n";
  Text(out, kIndent, "host", c.PostgreSQL.Host);
  Text(out, kIndent, "user", c.PostgreSQL.User);
  Text(out, kIndent, "pass", c.PostgreSQL.Pass);
  Text(out, kIndent, "port", c.PostgreSQL.Port);
  Text(out, kIndent, "cluster", c.PostgreSQL.Cluster);
  Text(out, kIndent, "location", c.PostgreSQL.Location);
  out += "mongo:\n";
  Text(out, kIndent, "host", c.Mongo.Host);
  Text(out, kIndent, "user", c.Mongo.User);
  Text(out, kIndent, "pass", c.Mongo.Pass);
  Text(out, kIndent, "port", c.Mongo.Port);
  Text(out, kIndent, "replset", c.Mongo.Replset);
  Text(out, kIndent, "location", c.Mongo.Location);
  out += "mssql:\n";
  Text(out, kIndent, "host", c.MSSQL.Host);
  Text(out, kIndent, "user", c.MSSQL.User);
  Text(out, kIndent, "pass", c.MSSQL.Pass);
  Text(out, kIndent, "port", c.MSSQL.Port);
  Text(out, kIndent, "instance", c.MSSQL.Instance);
  Text(out, kIndent, "database", c.MSSQL.Database);
  Text(out, kIndent, "location", c.MSSQL.Location);
  Flag(out, kIndent, "trust_cert", c.MSSQL.TrustCert);
  Flag(out, kIndent, "windows_auth", c.MSSQL.WindowsAuth);
  out += "grpc:\n";
  Text(out, kIndent, "server_address", c.GRPC.ServerAddress);
  return out;
}

Expected<AgentConfig> ParseAgentConfig(const std::string& yaml_text) {
  // Starts from an empty record, not from DefaultAgentConfig: a file without a mongo port yields
  // an empty port, not "27017". Unknown keys are ignored.
  AgentConfig c;
  try {
    YAML::Node root = YAML::Load(yaml_text);
    if (root.IsNull()) return c;  // an empty file: every key empty
    if (!root.IsMap()) {
      throw YAML::RepresentationException(root.Mark(), "the document must be a mapping");
    }
    ReadText(root, "key", c.Key);
    ReadText(root, "name", c.Name);
    if (YAML::Node pg = Section(root, "postgresql")) {
      ReadText(pg, "host", c.PostgreSQL.Host);
      ReadText(pg, "user", c.PostgreSQL.User);
      ReadText(pg, "pass", c.PostgreSQL.Pass);
      ReadText(pg, "port", c.PostgreSQL.Port);
      ReadText(pg, "cluster", c.PostgreSQL.Cluster);
      ReadText(pg, "location", c.PostgreSQL.Location);
    }
    if (YAML::Node mg = Section(root, "mongo")) {
      ReadText(mg, "host", c.Mongo.Host);
      ReadText(mg, "user", c.Mongo.User);
      ReadText(mg, "pass", c.Mongo.Pass);
      ReadText(mg, "port", c.Mongo.Port);
      ReadText(mg, "replset", c.Mongo.Replset);
      ReadText(mg, "location", c.Mongo.Location);
    }
    if (YAML::Node ms = Section(root, "mssql")) {
      ReadText(ms, "host", c.MSSQL.Host);
      ReadText(ms, "user", c.MSSQL.User);
      ReadText(ms, "pass", c.MSSQL.Pass);
      ReadText(ms, "port", c.MSSQL.Port);
      ReadText(ms, "instance", c.MSSQL.Instance);
      ReadText(ms, "database", c.MSSQL.Database);
      ReadText(ms, "location", c.MSSQL.Location);
      ReadFlag(ms, "trust_cert", c.MSSQL.TrustCert);
      ReadFlag(ms, "windows_auth", c.MSSQL.WindowsAuth);
    }
    if (YAML::Node g = Section(root, "grpc")) {
      ReadText(g, "server_address", c.GRPC.ServerAddress);
    }
  } catch (const YAML::Exception& e) {
    // The partly filled record is dropped, so a caller gets either a whole configuration or an
    // error.
    return Fail(Error::Invalid(e.what()).Wrap("konfigürasyon dosyası ayrıştırılamadı"));
  }
  // Derived after all sections are read, so the order of keys in the file does not matter.
  c.PostgreSQL.Auth = !c.PostgreSQL.User.empty() && !c.PostgreSQL.Pass.empty();
  c.Mongo.Auth = !c.Mongo.User.empty() && !c.Mongo.Pass.empty();
  // Windows authentication wins: with user, password and windows_auth all set, Auth is still
  // false.
  c.MSSQL.Auth = !c.MSSQL.User.empty() && !c.MSSQL.Pass.empty() && !c.MSSQL.WindowsAuth;
  return c;
}

std::string getConfigPath(platform::Env& env, const std::string& filename) {
#ifdef _WIN32
  Logf("Windows OS detected");
#else
  Logf("POSIX OS detected");
#endif
  auto exe = env.ExecutablePath();
  Logf("exePath: {}", exe ? *exe : std::string());
  if (exe) {
    std::string candidate = Join(std::filesystem::path(*exe).parent_path().string(), filename);
    Logf("winPath: {}", candidate);
    if (Exists(env, candidate)) {
      Logf("Found config near executable: {}", candidate);
      return candidate;
    }
    Logf("Config not found in: {}", candidate);
  }
#ifdef _WIN32
  const std::string system_wide =
      (std::filesystem::path("\\etc") / "nodewarden" / filename).string();
#else
  const std::string system_wide =
      (std::filesystem::path("/etc") / "nodewarden" / filename).string();
#endif
  if (Exists(env, system_wide)) {
    Logf("Found config in: {}", system_wide);
    return system_wide;
  }
  Logf("Config not found, fallback to working dir: {}", filename);
  // Returned without checking that it exists. LoadAgentConfig then finds nothing there and creates
  // the default file in the working directory.
  return filename;
}

Expected<AgentConfig> createDefaultAgentConfig(platform::Env& env, const std::string& path) {
  AgentConfig c = DefaultAgentConfig();
  const std::string text = SerializeAgentConfig(c);
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, and then there is no directory to create.
  if (!dir.empty()) {
    if (auto st = env.MakeDirs(dir, kConfigDirMode); !st) {
      return Fail(st.error().Wrap("konfigürasyon dizini oluşturulamadı"));
    }
  }
  if (auto st = env.WriteFile(path, text, kConfigFileMode); !st) {
    return Fail(st.error().Wrap("konfigürasyon dosyası yazılamadı"));
  }
  // Equals what ParseAgentConfig would make of the text just written, so the first start and the
  // next one see the same settings.
  return c;
}

Expected<AgentConfig> LoadAgentConfig(platform::Env& env) {
  const std::string path = getConfigPath(env, kConfigFileName);
  auto info = env.Stat(path);
  // Only "not found" leads to a new file. After any other Stat error the code goes on to ReadFile
  // and reports its failure, so a file that exists but cannot be examined is not overwritten with
  // defaults.
  if (!info && info.error().kind() == Error::Kind::kNotFound) {
    return createDefaultAgentConfig(env, path);
  }
  if (info && !info->is_regular) {
    return Fail(
        Error::Invalid(path + " is not a regular file").Wrap("konfigürasyon dosyası okunamadı"));
  }
  // Checked before reading, to bound the memory used; a file of exactly 1048576 bytes still loads.
  if (info && info->size > kMaxConfigFileSize) {
    return Fail(Error::Invalid(fmt::format("{} is {} bytes, more than the {} allowed", path,
                                           info->size, kMaxConfigFileSize))
                    .Wrap("konfigürasyon dosyası okunamadı"));
  }
  auto text = env.ReadFile(path);
  if (!text) return Fail(text.error().Wrap("konfigürasyon dosyası okunamadı"));
  return ParseAgentConfig(*text);
}

}  // namespace nodewarden::config
