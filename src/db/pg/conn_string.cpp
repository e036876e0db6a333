/*
 * Turns parameter pairs into one connection text, quoting a value only when it could be misread,
 * so that a value cannot spill over into the next parameter.
 */
#include "db/pg/conn_string.hpp"

namespace nodewarden::db::pg {

namespace {

// The characters that end or open a value in the connection-text syntax.
bool NeedsQuoting(std::string_view value) {
  if (value.empty()) return true;  // "host= port=1" would read host as "port=1"
  for (char c : value) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      case '\'': case '\\':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::string QuoteConnValue(std::string_view value) {
  if (!NeedsQuoting(value)) return std::string(value);
  std::string out;
  // Room for the two quotes; escapes can still make the string grow.
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    // The escape goes in front of the character it protects: a'b becomes 'a\'b', and a lone
    // backslash becomes two inside quotes.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string BuildConnString(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Puts the blank between pairs only, so an empty list gives an empty text.
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += QuoteConnValue(value);
  }
  return out;
}

std::string AgentConnString(std::string_view host, std::string_view port, std::string_view user,
                            std::string_view password, std::string_view dbname) {
  return BuildConnString({{"host", std::string(host)},
                          {"port", std::string(port)},
                          {"user", std::string(user)},
                          {"password", std::string(password)},
                          {"dbname", std::string(dbname)},
                          {"sslmode", "disable"}});
}

}  // namespace nodewarden::db::pg
