#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace nodewarden::config {

struct PostgreSQLConfig {
  std::string Host;
  std::string User;
  std::string Pass;
  std::string Port;
  std::string Cluster;
  bool Auth = false;  // derived: user and password both set
  std::string Location;
};

struct MongoConfig {
  std::string Host;
  std::string User;
  std::string Pass;
  std::string Port;
  std::string Replset;
  bool Auth = false;  // derived: user and password both set
  std::string Location;
};

struct MSSQLConfig {
  std::string Host;
  std::string User;
  std::string Pass;
  std::string Port;
  std::string Instance;
  std::string Database;
  bool Auth = false;  // derived: user and password set, no Windows authentication
  std::string Location;
  bool TrustCert = false;
  bool WindowsAuth = false;
};

struct GRPCConfig {
  std::string ServerAddress;
};

// The agent's settings, loaded once at start and read-only afterwards (safe to
// read from any thread).
struct AgentConfig {
  std::string Key;
  std::string Name;
  PostgreSQLConfig PostgreSQL;
  MongoConfig Mongo;
  MSSQLConfig MSSQL;
  GRPCConfig GRPC;
};

inline constexpr const char* kConfigFileName = "agent.yml";
// A configuration file larger than this is refused unread.
inline constexpr uint64_t kMaxConfigFileSize = 1048576;

// Finds, creates when missing, reads and completes the configuration. Only a
// regular file of at most kMaxConfigFileSize bytes is read: a device would
// be read without end, a FIFO would block the start.
Expected<AgentConfig> LoadAgentConfig(platform::Env& env);

// Where agent.yml is looked for: beside the executable, then the system-wide
// directory, then the working directory (the bare name). Logs each step.
std::string getConfigPath(platform::Env& env, const std::string& filename);

// Writes the default file at `path` (mode 0600: it will hold passwords) and
// returns the default record.
Expected<AgentConfig> createDefaultAgentConfig(platform::Env& env, const std::string& path);

// Parsing and writing without touching files; exposed for tests.
Expected<AgentConfig> ParseAgentConfig(const std::string& yaml_text);
AgentConfig DefaultAgentConfig();
std::string SerializeAgentConfig(const AgentConfig& cfg);

}  // namespace nodewarden::config
