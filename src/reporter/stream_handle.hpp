#pragma once

// Internal to the Reporter's sources.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <mutex>
#include <optional>

#include "reporter/reporter.hpp"

namespace nodewarden::reporter {

// The failure of a send on a stream that has ended: the stream-level
// end-of-stream condition, whatever ended it.
inline Error EndOfStreamError() { return Error(Error::Kind::kConnection, "EOF"); }
inline bool IsEndOfStream(const Error& e) {
  return e.kind() == Error::Kind::kConnection && e.context() == "EOF" && e.cause() == nullptr;
}

// One Connect call with everything it needs kept alive. Shared by every
// thread that uses the stream, so a stream that was replaced stays valid
// until its last user lets go; cancelling it makes pending reads and writes
// return at once.
struct Reporter::StreamHandle {
  std::shared_ptr<grpc::Channel> channel;  // destroyed last
  grpc::ClientContext context;
  std::unique_ptr<AgentStream> stream;

  // Serialises writes on this stream.
  Status Write(const ::agent::AgentMessage& message) {
    std::lock_guard lock(write_mu_);
    if (!stream->Write(message)) return Fail(EndOfStreamError());
    return {};
  }

  // Only the reading thread reads. A stream that failed to reconnect stays
  // current, so it may be read again after Finish: that gives false without
  // another operation on the ended call.
  bool Read(::agent::ServerMessage* message) {
    if (finished_) return false;
    return stream->Read(message);
  }

  // The final status, once Read has returned false. Only the reading thread
  // calls it; later calls give the first status again (the call ends once).
  grpc::Status Finish() {
    if (!finished_) finished_ = stream->Finish();
    return *finished_;
  }

  void Cancel() { context.TryCancel(); }

 private:
  std::mutex write_mu_;
  std::optional<grpc::Status> finished_;
};

}  // namespace nodewarden::reporter
