#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/env.hpp"

// Reads the tuning parameters of a postgresql.conf.
namespace nodewarden::engine::postgres {

struct PostgresConfigEntry {
  std::string parameter;  // the name as written in the file
  std::string value;      // as written, outer quotes and one trailing ';' removed
  std::string description;
  bool is_default = false;  // the line was commented out
  std::string category;

  bool operator==(const PostgresConfigEntry&) const = default;
};

// One entry per line that sets one of the known tuning parameters, active or
// commented out, in file order. Error "konfigürasyon dosyası okunamadı: ..."
// when the file cannot be read; a file without any of them gives no entries.
Expected<std::vector<PostgresConfigEntry>> ReadPostgresConfig(platform::Env& env,
                                                              const std::string& config_path);

// The entries of a file's text, as ReadPostgresConfig gives them.
std::vector<PostgresConfigEntry> ParsePostgresConfig(std::string_view text);

}  // namespace nodewarden::engine::postgres
