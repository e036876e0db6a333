#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/env.hpp"

// Where the server's postgresql.conf lies and which data directory it names.
namespace nodewarden::engine::postgres {

// The first match (in name order) of the first of the usual postgresql.conf
// locations that matches anything; error "postgresql.conf dosyası bulunamadı".
Expected<std::string> FindPostgresConfigFile(platform::Env& env);

// The data_directory value of the file FindPostgresConfigFile finds: the first
// active line that sets it, quotes and blanks removed from both ends.
Expected<std::string> getDataDirectoryFromConfig(platform::Env& env);

// The data_directory value of `config_text`, or nullopt
// when no active line sets it. Pure; the scan of getDataDirectoryFromConfig.
std::optional<std::string> DataDirectoryFromText(std::string_view config_text);

// `dir` joined with `name` and cleaned ("a/./b//c/../d" reads "a/b/d").
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace nodewarden::engine::postgres
