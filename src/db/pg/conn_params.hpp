#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// Connection texts in the key=value syntax PostgreSQL clients share, and the
// settings a login takes from them, the environment and the defaults.
namespace nodewarden::db::pg {

// The keys of a connection text and their values, as written (the last of a
// repeated key wins). Fails (kInvalid) with the usual client wording:
// `missing "=" after "x" in connection info string`, `unterminated quoted
// string in connection info string`, `invalid connection option "x"`.
Expected<std::map<std::string, std::string>> ParseConnInfo(std::string_view text);

// One place to try: a TCP host (name or address) or a Unix socket directory.
struct ConnTarget {
  std::string host;      // name, address, or socket directory ("/..." or "@...")
  std::string hostaddr;  // numeric address to use instead of looking `host` up
  std::string port;
  std::string password;  // the text's, else this host's line of the password file
  bool unix_socket() const { return hostaddr.empty() && (host.starts_with('/') || host.starts_with('@')); }
};

struct ConnParams {
  std::vector<ConnTarget> targets;  // tried in order
  std::string user;
  std::string dbname;
  std::string options;
  std::string application_name;
  std::string client_encoding;
  int connect_timeout = 0;  // seconds per address, 0 for none (at least 2 when set)
};

// Looks up what a text leaves out: PG* environment variables for absent keys,
// then the defaults (socket directory, port 5432, the OS user, each host's
// line of the password file for an empty password). `env` reads a variable (nullptr when unset).
// Errors are worded as above; sslmode values that need TLS are refused.
using EnvLookup = const char* (*)(const char*);
Expected<ConnParams> ResolveConnParams(std::string_view text, EnvLookup env = nullptr);

// The password for a login from a password file's lines
// (host:port:database:user:password, "*" matching anything, "\" escaping),
// or empty when no line matches.
std::string PasswordFromFile(std::string_view contents, const std::string& host, const std::string& port,
                             const std::string& dbname, const std::string& user);

}  // namespace nodewarden::db::pg
