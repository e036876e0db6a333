#pragma once

#include <memory>
#include <vector>

namespace nodewarden::alarm {

class CheckContext;

class Check {
 public:
  virtual ~Check() = default;
  virtual void Run(CheckContext& ctx) = 0;
};

using Checks = std::vector<std::unique_ptr<Check>>;

}  // namespace nodewarden::alarm
