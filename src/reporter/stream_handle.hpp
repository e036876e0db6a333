#pragma once

// Internal to the Reporter's sources.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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
//
// The call carries raw bytes and the messages are decoded here: a message
// that does not decode is one failed read on a stream that goes on, told
// apart from the end of the stream. (A typed stream reports both the same
// way, and its Finish then waits for a status that a live stream never
// sends.) Operations complete on a queue of the handle's own, drained by
// whichever waiting thread gets there first, so no extra thread is needed.
struct Reporter::StreamHandle {
  // Starts the call on `channel` and waits until it is under way or failed
  // (see started()). Without wait-for-ready, so on a channel whose
  // connection attempt failed it fails at once, with the channel's cause as
  // its status. A write that the server has not taken within `write_limit`
  // (zero: no limit) cancels the stream.
  StreamHandle(std::shared_ptr<grpc::Channel> channel, Duration write_limit);
  // Cancels a call that was not finished and waits until it is over.
  ~StreamHandle();
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  // False when the call could not even be started; Finish gives the cause.
  bool started() const { return started_; }

  // Serialises writes on this stream. A message over the size a server
  // accepts is refused unsent (kInvalid), so it cannot reset the stream. A
  // write that fails names the stream's final status; one that the server
  // does not take within the write limit cancels the stream (kTimeout), so
  // a server that stops reading holds no sender past it. Success means the
  // message was handed to the transport, not that the server read it.
  Status Write(const wire::AgentMessage& message);

  // Receives the next message. False once the stream has ended (Finish then
  // gives the final status); an error when a message arrived that is not a
  // valid ServerMessage (malformed bytes, a text field that is not UTF-8),
  // which is dropped while the stream stays usable. Only the reading thread
  // reads; a stream that ended keeps answering false.
  Expected<bool> Read(wire::ServerMessage* message);

  // The final status, once Read has returned false. Only the reading thread
  // calls it; later calls give the first status again (the call ends once).
  grpc::Status Finish();

  void Cancel() { context_.TryCancel(); }

 private:
  // One operation in flight; its address is the completion tag.
  struct Op {
    bool done = false;
    bool ok = false;
  };
  // Starts one operation by calling `start` with its tag, waits until it
  // completed and returns its outcome, taking completions off the queue
  // while no other thread does. The start happens under the lock that every
  // completion is recorded under, so whoever records it sees the operation
  // set up (the RPC library's own hand-off is invisible to race checkers).
  // When `deadline` passes first the call is cancelled (which completes the
  // operation as failed) and `*timed_out` is set.
  // On the monotonic clock, so setting the wall clock neither cuts a write
  // short nor stretches its limit.
  using Deadline = std::chrono::steady_clock::time_point;
  bool Perform(const std::function<void(void* tag)>& start,
               std::optional<Deadline> deadline = std::nullopt, bool* timed_out = nullptr);

  std::shared_ptr<grpc::Channel> channel_;  // destroyed last
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
  const Duration write_limit_;

  std::mutex write_mu_;  // one write at a time

  std::mutex mu_;  // guards the pump state and every Op
  std::condition_variable completed_;
  bool pumping_ = false;

  // The final status after a failed write, when it can be had: the RPC
  // library allows no Finish beside a read in flight, so with one under way
  // this waits briefly for the reading thread's Finish instead.
  std::optional<grpc::Status> statusAfterFailedWrite();
  grpc::Status finishLocked();  // needs finish_mu_

  bool ended_ = false;  // reading thread only

  std::mutex finish_mu_;  // guards the members below
  std::condition_variable finish_changed_;
  bool reading_ = false;
  std::optional<grpc::Status> finished_;
};

}  // namespace nodewarden::reporter
