#pragma once

#include <string>
#include <utility>

#include "common/error.hpp"
#include "platform/service.hpp"

namespace nodewarden::platform {

// What the backends share: the verb names and the wording of failures
// ("Failed to <verb> <display name>: <cause>").
class ServiceHostBase : public ServiceHost {
 public:
  Status Control(const std::string& verb) final;

 protected:
  explicit ServiceHostBase(ServiceDefinition definition) : definition_(std::move(definition)) {}

  virtual Status Install() = 0;
  virtual Status Uninstall() = 0;
  virtual Status StartInstalled() = 0;
  virtual Status StopInstalled() = 0;
  virtual Status RestartInstalled() = 0;

  const ServiceDefinition definition_;
};

}  // namespace nodewarden::platform
