/*
 * Resolves a libpq-style "key=value" connection text into the targets, credentials and settings of
 * a login. ResolveConnParams runs the steps: ParseConnInfo reads the text, environment variables
 * fill in absent keys, options this client cannot honour are refused, and the host, address and
 * port lists are combined into ConnTargets. User and database are settled before the passwords,
 * because a password-file lookup needs them along with host and port. The kKeys table drives
 * parsing, the environment fallback and the refusal of unsupported keys alike.
 */
#include "db/pg/conn_params.hpp"

#include "db/pg/text_values.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nodewarden::db::pg {

namespace {

// The cast matters: isspace is undefined for negative values, which a plain char can have for
// non-ASCII bytes.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Every key the text syntax knows; the ones marked unsupported change what a
// login does in ways this client does not offer, so they are refused rather
// than ignored.
struct KnownKey {
  std::string_view name;
  // Empty when no environment variable stands in for the key.
  std::string_view env;
  // True means accepted, not necessarily used: ResolveConnParams takes keepalives, for one,
  // without reading it.
  bool supported;
};
// ParseConnInfo rejects any name that is not listed here, so a new option needs its entry before
// anything else can read it.
constexpr std::array kKeys = {
    KnownKey{"host", "PGHOST", true},
    KnownKey{"hostaddr", "PGHOSTADDR", true},
    KnownKey{"port", "PGPORT", true},
    KnownKey{"user", "PGUSER", true},
    KnownKey{"password", "PGPASSWORD", true},
    KnownKey{"passfile", "PGPASSFILE", true},
    KnownKey{"dbname", "PGDATABASE", true},
    KnownKey{"options", "PGOPTIONS", true},
    KnownKey{"application_name", "PGAPPNAME", true},
    KnownKey{"fallback_application_name", "", true},
    KnownKey{"client_encoding", "PGCLIENTENCODING", true},
    KnownKey{"connect_timeout", "PGCONNECT_TIMEOUT", true},
    KnownKey{"sslmode", "PGSSLMODE", true},
    KnownKey{"gssencmode", "PGGSSENCMODE", true},
    KnownKey{"channel_binding", "PGCHANNELBINDING", true},
    KnownKey{"target_session_attrs", "PGTARGETSESSIONATTRS", true},
    KnownKey{"keepalives", "", true},
    KnownKey{"keepalives_idle", "", true},
    KnownKey{"keepalives_interval", "", true},
    KnownKey{"keepalives_count", "", true},
    KnownKey{"tcp_user_timeout", "", true},
    KnownKey{"sslcompression", "", true},
    KnownKey{"sslcert", "PGSSLCERT", true},
    KnownKey{"sslkey", "PGSSLKEY", true},
    KnownKey{"sslpassword", "", true},
    KnownKey{"sslrootcert", "PGSSLROOTCERT", true},
    KnownKey{"sslcrl", "PGSSLCRL", true},
    KnownKey{"sslcrldir", "PGSSLCRLDIR", true},
    KnownKey{"sslsni", "PGSSLSNI", true},
    KnownKey{"ssl_min_protocol_version", "PGSSLMINPROTOCOLVERSION", true},
    KnownKey{"ssl_max_protocol_version", "PGSSLMAXPROTOCOLVERSION", true},
    KnownKey{"krbsrvname", "PGKRBSRVNAME", true},
    KnownKey{"gsslib", "PGGSSLIB", true},
    KnownKey{"service", "PGSERVICE", false},
    KnownKey{"requirepeer", "PGREQUIREPEER", false},
    KnownKey{"replication", "", false},
};

// The pointer leads into the constant table and stays valid; names are compared case-sensitively.
const KnownKey* FindKey(std::string_view name) {
  for (const auto& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Gives at least one element: "" yields one empty entry, and "a,,b" yields "a", "" and "b". Empty
// entries are kept so that hosts, addresses and ports still match by position.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

#ifdef _WIN32
constexpr const char* kDefaultHost = "localhost";
#else
constexpr const char* kDefaultHost = "/var/run/postgresql";
#endif

#ifndef _WIN32
// The effective user's name and home directory from the user database.
struct OsUser {
  std::string name, home;
};
Expected<OsUser> LookUpOsUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  const uid_t uid = ::geteuid();
  int rc = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found);
  // getpwuid_r returns 0 with a null result when the user does not exist, so `found` decides here
  // and rc only selects the message.
  if (found == nullptr) {
    return Fail(Error::Invalid(fmt::format("could not look up local user ID {}: {}", uid,
                                           rc != 0 ? std::strerror(rc) : "user does not exist")));
  }
  // Both pointers lead into `buf`, which ends with this call; the strings copy the text in time.
  return OsUser{found->pw_name, found->pw_dir};
}
#endif

Expected<std::string> OsUserName() {
#ifdef _WIN32
  const char* name = std::getenv("USERNAME");
  if (name != nullptr && *name != '\0') return std::string(name);
  return Fail(Error::Invalid("could not get local user name"));
#else
  auto user = LookUpOsUser();
  if (!user) return Fail(user.error());
  return user->name;
#endif
}

// An empty result means there is no place to look, and ReadPasswordFile treats it as no file. HOME
// comes before the user database, so a changed HOME also moves the password file.
std::string HomePasswordFile() {
#ifdef _WIN32
  const char* appdata = std::getenv("APPDATA");
  return appdata != nullptr ? std::string(appdata) + "\\postgresql\\pgpass.conf" : "";
#else
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.pgpass";
  }
  auto user = LookUpOsUser();
  return user ? user->home + "/.pgpass" : "";
#endif
}

// The file's text when it may hold passwords: a regular file that nobody but
// its owner can read (a file others can read is ignored, as clients do).
std::optional<std::string> ReadPasswordFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Any group or other bit is enough: 0600 passes, 0640 is ignored.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
#endif
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One field of a password-file line, unescaped; `rest` moves past its ':'.
// Nullopt when the line ends before the field does.
std::optional<std::string> NextField(std::string_view& rest) {
  std::string out;
  // For "db\:1:5432" this returns "db:1" and leaves "5432" in `rest`. When no unescaped ':' is
  // found, `rest` stays as it was.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '\\' && i + 1 < rest.size()) {
      out += rest[++i];
    } else if (c == ':') {
      rest.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

}  // namespace

// Blanks may stand around '=', and a backslash makes the next character literal in quoted and
// plain values. For example, "port = 5433 password='a b'" gives port "5433" and password "a b".
// Blank text gives an empty map, so everything then comes from the environment or the defaults.
Expected<std::map<std::string, std::string>> ParseConnInfo(std::string_view text) {
  // The text ends at a NUL byte, as it does for C clients.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::map<std::string, std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n) break;
    const size_t key_start = i;
    while (i < n && text[i] != '=' && !IsSpace(text[i])) ++i;
    std::string key(text.substr(key_start, i - key_start));
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n || text[i] != '=') {
      return Fail(Error::Invalid(fmt::format("missing \"=\" after \"{}\" in connection info string", key)));
    }
    // Blanks after '=' are skipped too, so in "user= host=db" the user becomes "host=db". An empty
    // value in front of another key has to be written as ''.
    ++i;
    while (i < n && IsSpace(text[i])) ++i;
    std::string value;
    // A quote is special only as the first character of a value; in a'b it is ordinary text.
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '\\') {
          if (i < n) value += text[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return Fail(Error::Invalid("unterminated quoted string in connection info string"));
    } else {
      while (i < n && !IsSpace(text[i])) {
        char c = text[i++];
        if (c == '\\') {
          if (i < n) value += text[i++];
        } else {
          value += c;
        }
      }
    }
    if (FindKey(key) == nullptr) return Fail(Error::Invalid(fmt::format("invalid connection option \"{}\"", key)));
    // A repeated key overwrites the earlier one: "host=a host=b" gives "b".
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// Each line reads host:port:dbname:user:password, and the first line that matches wins. For host
// db1, port 5432, database app and user bob, the line "db1:*:app:bob:s\:1" gives "s:1".
std::string PasswordFromFile(std::string_view contents, const std::string& host, const std::string& port,
                             const std::string& dbname, const std::string& user) {
  // Must keep the order of the fields in a line, since the loop below compares them by position.
  const std::array<const std::string*, 4> want = {&host, &port, &dbname, &user};
  while (!contents.empty()) {
    size_t eol = contents.find('\n');
    std::string_view line = contents.substr(0, eol);
    contents.remove_prefix(eol == std::string_view::npos ? contents.size() : eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    bool match = true;
    for (const std::string* w : want) {
      // NextField takes each field off `line`, so after four matches only the password is left. A
      // line with too few fields does not match.
      auto field = NextField(line);
      if (!field || (*field != "*" && *field != *w)) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    // The password ends at the line's end or at an unescaped ':'.
    std::string password;
    for (size_t i = 0; i < line.size() && line[i] != ':'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      password += line[i];
    }
    // Ends the search even when this password is empty, so specific lines belong above wildcard
    // ones.
    return password;
  }
  return "";
}

Expected<ConnParams> ResolveConnParams(std::string_view text, EnvLookup env) {
  // A null lookup means the environment of the process.
  if (env == nullptr) env = [](const char* name) -> const char* { return std::getenv(name); };
  auto parsed = ParseConnInfo(text);
  if (!parsed) return Fail(parsed.error());
  std::map<std::string, std::string> values = std::move(*parsed);
  // Absent keys come from the environment; a key given empty stays empty.
  for (const auto& k : kKeys) {
    if (values.contains(std::string(k.name)) || k.env.empty()) continue;
    if (const char* v = env(std::string(k.env).c_str()); v != nullptr) values[std::string(k.name)] = v;
  }
  // Absent and empty look the same through this helper, so from here on an empty value means "use
  // the default".
  auto get = [&values](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  // Runs after the environment is merged, so PGSERVICE is refused just like service= in the text.
  // An empty value passes.
  for (const auto& k : kKeys) {
    if (!k.supported && !get(std::string(k.name).c_str()).empty()) {
      return Fail(Error::Invalid(fmt::format("connection option \"{}\" is not supported", k.name)));
    }
  }
  // No TLS or GSSAPI here: a mode that needs one cannot be honoured.
  if (const std::string mode = get("sslmode"); !mode.empty()) {
    if (mode == "require" || mode == "verify-ca" || mode == "verify-full") {
      return Fail(Error::Invalid(fmt::format("sslmode value \"{}\" invalid when SSL support is not compiled in", mode)));
    }
    // These three all permit an unencrypted connection, which is what this client makes.
    if (mode != "disable" && mode != "allow" && mode != "prefer") {
      return Fail(Error::Invalid(fmt::format("invalid sslmode value: \"{}\"", mode)));
    }
  }
  if (get("gssencmode") == "require") {
    return Fail(Error::Invalid("gssencmode value \"require\" invalid when GSSAPI support is not compiled in"));
  }
  if (const std::string cb = get("channel_binding"); cb == "require") {
    return Fail(Error::Invalid("channel binding is required, but SSL not in use"));
  }
  if (const std::string attrs = get("target_session_attrs"); !attrs.empty() && attrs != "any") {
    return Fail(Error::Invalid(fmt::format("connection option \"target_session_attrs\" value \"{}\" is not supported", attrs)));
  }

  ConnParams out;
  // 0 and negative values become 0, 1 is raised to 2, and 10 stays 10. Without the key, the
  // ConnParams default stands.
  if (const std::string t = get("connect_timeout"); !t.empty()) {
    const auto v = ParseWhole<int>(t);
    if (!v) {
      return Fail(Error::Invalid(fmt::format("invalid integer value \"{}\" for connection option \"connect_timeout\"", t)));
    }
    // One second could run out before the server is reached at all.
    out.connect_timeout = *v <= 0 ? 0 : std::max(*v, 2);
  }

  std::vector<std::string> hosts = SplitList(get("host"));
  std::vector<std::string> addrs = SplitList(get("hostaddr"));
  std::vector<std::string> ports = SplitList(get("port"));
  // When hostaddr is given, its list sets the number of targets, and host only supplies the
  // matching names.
  const bool by_addr = !get("hostaddr").empty();
  const size_t count = by_addr ? addrs.size() : hosts.size();
  if (by_addr && !get("host").empty() && hosts.size() != addrs.size()) {
    return Fail(Error::Invalid(fmt::format("could not match {} host names to {} hostaddr values", hosts.size(),
                                           addrs.size())));
  }
  // A single port serves all targets; otherwise there must be one per target. "host=a,b port=1,2"
  // pairs a with 1 and b with 2, while three ports for two hosts fail. No port at all counts as
  // one empty entry.
  if (ports.size() != 1 && ports.size() != count) {
    return Fail(Error::Invalid(fmt::format("could not match {} port numbers to {} hosts", ports.size(), count)));
  }
  for (size_t i = 0; i < count; ++i) {
    ConnTarget t;
    // With addresses but no host, `hosts` holds just one empty entry, so indexing it by i would
    // run past its end from the second target on.
    t.host = by_addr ? (get("host").empty() ? "" : hosts[i]) : hosts[i];
    t.hostaddr = by_addr ? addrs[i] : "";
    // The default applies per target, so an empty entry in a host list also gets it.
    if (t.host.empty() && t.hostaddr.empty()) t.host = kDefaultHost;
    t.port = ports.size() == 1 ? ports[0] : ports[i];
    if (t.port.empty()) t.port = "5432";
    out.targets.push_back(std::move(t));
  }

  out.user = get("user");
  if (out.user.empty()) {
    auto name = OsUserName();
    if (!name) return Fail(name.error());
    out.user = *name;
  }
  out.dbname = get("dbname");
  // Has to follow the user lookup, because the database name defaults to the user name.
  if (out.dbname.empty()) out.dbname = out.user;
  out.options = get("options");
  out.application_name = get("application_name");
  if (out.application_name.empty()) out.application_name = get("fallback_application_name");
  out.client_encoding = get("client_encoding");

  const std::string password = get("password");
  std::optional<std::string> passfile_text;
  // A password from the text or the environment takes precedence, and the password file is then
  // not opened.
  if (password.empty()) {
    std::string passfile = get("passfile");
    if (passfile.empty()) passfile = HomePasswordFile();
    passfile_text = ReadPasswordFile(passfile);
  }
  // The file is searched once per target, since host and port can differ between them and so can
  // the password.
  for (ConnTarget& t : out.targets) {
    t.password = password;
    if (!passfile_text) continue;
    // Password-file lines name the default socket directory "localhost";
    // other socket directories by their path.
    std::string host = t.host.empty() ? t.hostaddr : t.host;
    if (host == kDefaultHost && t.hostaddr.empty()) host = "localhost";
    // Without a matching line the target gets an empty password, and resolving still succeeds.
    t.password = PasswordFromFile(*passfile_text, host, t.port, out.dbname, out.user);
  }
  return out;
}

}  // namespace nodewarden::db::pg
