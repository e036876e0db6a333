#pragma once

#include <memory>
#include <vector>

#include "common/wire.hpp"
#include "host/host.hpp"
#include "reporter/dispatch.hpp"

namespace nodewarden::engine {

// The commands every platform answers alike: ping and get_system_metrics
// (figures from `host`; without one the metrics are refused).
std::vector<reporter::CommandRoute> SharedCommands(std::shared_ptr<host::Host> host);

// The host figures as their wire record.
wire::SystemMetrics SystemMetricsRecord(const host::SystemMetricsRecord& r);

}  // namespace nodewarden::engine
