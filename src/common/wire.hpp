#pragma once

#include "agent/agent.pb.h"

namespace nodewarden {
// The generated wire types live in package `agent`; inside nodewarden they
// are `wire::`, so no namespace of ours shadows them.
namespace wire = ::agent;
}  // namespace nodewarden
