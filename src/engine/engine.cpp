/*
 * Turns the platform text into the enum value that selects an engine.
 */
#include "engine/engine.hpp"

namespace nodewarden::engine {

Platform ParsePlatform(std::string_view text) {
  if (text == "postgres") return Platform::kPostgres;
  if (text == "mongo") return Platform::kMongo;
  if (text == "mssql") return Platform::kMssql;
  // "Postgres" also lands here, as case counts; NewEngine gives null for it.
  return Platform::kOther;
}

}  // namespace nodewarden::engine
