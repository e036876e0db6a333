#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace nodewarden::engine::mongo {

// What the clients of one InterruptGroup share: the sockets they have open
// or are connecting. A socket leaves the set before it is closed, and
// ShutDownAll works under the same lock, so a shutdown never reaches a
// descriptor number that was closed and given to something else.
struct InterruptState {
  std::mutex mu;
  bool interrupted = false;
  std::set<intptr_t> sockets;
};

// What one client's connections need; must outlive the driver's client.
struct StreamHub {
  std::shared_ptr<InterruptState> state;
};

// Makes `client` open its connections through sockets of ours that join
// hub->state, so that ShutDownAll ends a call in flight. Where the OS backend
// has no such sockets the client keeps the driver's own, and an interrupt
// then only keeps new connections and commands from starting.
void UseInterruptibleSockets(mongoc_client_t* client, StreamHub* hub);

// Marks `state` interrupted and shuts down every socket in it.
void ShutDownAll(InterruptState& state);

}  // namespace nodewarden::engine::mongo
