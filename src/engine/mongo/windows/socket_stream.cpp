#include "engine/mongo/socket_stream.hpp"

namespace nodewarden::engine::mongo {

// The driver's own sockets serve here; an interrupt stops new connections
// and commands only.
void UseInterruptibleSockets(mongoc_client_t*, StreamHub*) {}

void ShutDownAll(InterruptState& state) {
  std::lock_guard lock(state.mu);
  state.interrupted = true;
}

}  // namespace nodewarden::engine::mongo
