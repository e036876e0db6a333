#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace nodewarden::platform {

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  // What the service manager passes to the executable when it starts the
  // installed service.
  std::vector<std::string> arguments = {};
};

// What the service host runs. Start must return promptly (the work goes on
// threads of the program's own); Stop is called once when the host is told
// to stop.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

struct ServiceSettings {
  // POSIX backend: where install writes the unit file, and the program that
  // start, stop and restart call.
  std::string systemd_unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // POSIX backend: time limit of each systemctl call.
  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);
};

// Hosts a ServiceProgram: in the foreground until interrupted, or under the
// system's service manager; and controls the installed service.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // One of "start", "stop", "restart", "install", "uninstall". A failure
  // reads "Failed to <verb> <display name>: <cause>"; an unknown verb has the
  // cause "Unknown action <verb>".
  virtual Status Control(const std::string& verb) = 0;
  // Calls Start, waits for the stop request (SIGINT, SIGTERM or SIGHUP in a
  // console), calls Stop and returns. Errors of Start or Stop are returned.
  virtual Status Run() = 0;
};

// The backend of this platform: systemd on POSIX, the service manager on
// Windows.
Expected<std::unique_ptr<ServiceHost>> NewServiceHost(ServiceProgram& program,
                                                      const ServiceDefinition& definition, Env& env,
                                                      const ServiceSettings& settings = {});

}  // namespace nodewarden::platform
