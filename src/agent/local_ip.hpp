#pragma once

#include <string>

#include "agent/agent.pb.h"
#include "platform/env.hpp"

namespace nodewarden::agent {

// Inside nodewarden, `agent::Message` keeps naming the wire types even where
// this namespace is visible.
using namespace ::agent;

// The host's first non-loopback IPv4 address (plain or IPv4-mapped IPv6) in
// the order the system lists its interfaces, as dotted text; empty when there
// is none or the list cannot be read.
std::string GetLocalIP(platform::Env& env);

}  // namespace nodewarden::agent
