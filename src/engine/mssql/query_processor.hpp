#pragma once

#include <string>
#include <string_view>

#include "common/timings.hpp"
#include "common/value.hpp"
#include "config/agent_config.hpp"
#include "engine/mssql/probe.hpp"
#include "host/host.hpp"
#include "platform/env.hpp"

// Runs server-sent SQL on the watched SQL Server instance.
namespace nodewarden::engine::mssql {

// "USE [name]" with every "]" of the name doubled, so the name cannot end
// the brackets early.
std::string UseStatement(std::string_view database);

// Keeps no connection: each command logs in anew, switches database for
// that connection only, and closes it before returning.
class MSSQLQueryProcessor {
 public:
  MSSQLQueryProcessor(const config::AgentConfig& cfg, platform::Env& env, host::Host& host,
                      const Timings& timings, CancelGroup* group = nullptr);

  // Runs `command` (in `database` unless empty) and returns the answer map;
  // every failure is an error map. Only the first result set is read.
  ValueMap processMSSQLQuery(const std::string& command, const std::string& database);

 private:
  MSSQLCollector collector_;
  const Timings timings_;
};

}  // namespace nodewarden::engine::mssql
