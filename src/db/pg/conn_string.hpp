#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Building key=value connection texts for the PostgreSQL client.
namespace nodewarden::db::pg {

// `value` as it may stand after "key=" in a connection text: unchanged when it
// is non-empty and holds no blank, quote or backslash; otherwise in single
// quotes with ' and \ escaped by a backslash. Quoting keeps a password such
// as "a b" or "x' host=evil" one value instead of several parameters.
std::string QuoteConnValue(std::string_view value);

// "k1=v1 k2=v2 ..." in the given order, each value passed through
// QuoteConnValue. Keys are taken as they are (they are fixed by the caller).
std::string BuildConnString(const std::vector<std::pair<std::string, std::string>>& params);

// The usual connection text of the agent:
// host, port, user, password, dbname, then sslmode=disable.
std::string AgentConnString(std::string_view host, std::string_view port, std::string_view user,
                            std::string_view password, std::string_view dbname);

}  // namespace nodewarden::db::pg
