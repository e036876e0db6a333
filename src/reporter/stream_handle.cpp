/*
 * Gives blocking write, read and finish calls on top of gRPC's asynchronous generic call. Each
 * operation goes through Perform, which starts it and waits, and one waiting thread at a time
 * takes completions off the queue for all of them. Locks nest in the order write_mu_, finish_mu_,
 * mu_, and Perform takes only the last. The final status is fetched once, kept in finished_ and
 * shared by the reader, a failed writer and the destructor.
 */
#include "reporter/stream_handle.hpp"

#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <algorithm>
#include <string>

#include "common/rpc_error.hpp"
#include "common/size_bounds.hpp"
#include "common/time_text.hpp"

namespace nodewarden::reporter {
namespace {

const std::string& ConnectMethod() {
  static const std::string method =
      std::string("/") + wire::AgentService::service_full_name() + "/Connect";
  return method;
}

}  // namespace

Reporter::StreamHandle::StreamHandle(std::shared_ptr<grpc::Channel> channel, Duration write_limit)
    : channel_(std::move(channel)), write_limit_(write_limit) {
  grpc::GenericStub stub(channel_);
  call_ = stub.PrepareCall(&context_, ConnectMethod(), &queue_);
  // Without a call, started_ stays false, Write fails with EOF, Read answers false and Finish
  // reports INTERNAL.
  if (!call_) return;
  started_ = Perform([this](void* tag) { call_->StartCall(tag); });
}

Reporter::StreamHandle::~StreamHandle() {
  bool finished = false;
  {
    std::lock_guard lock(finish_mu_);
    finished = finished_.has_value();
  }
  // Finish on a live stream would wait for the server to end it, so the cancel has to come first.
  if (call_ && !finished) {
    context_.TryCancel();
    Finish();
  }
  // gRPC wants a queue shut down after its last operation and drained before it is destroyed; Next
  // returns false once it is empty.
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool Reporter::StreamHandle::Perform(const std::function<void(void* tag)>& start,
                                     std::optional<Deadline> deadline, bool* timed_out) {
  // The tag points into this stack frame, so the loop keeps waiting even after a cancel, until the
  // completion is recorded.
  Op op;
  bool cancelled = false;
  // Past the deadline the call is cancelled once; the operation then
  // completes (as failed) like any other.
  auto expire = [&] {
    // Once set, the flag also lifts the deadline from later waits, which would otherwise time out
    // at once and spin.
    if (cancelled) return;
    cancelled = true;
    if (timed_out != nullptr) *timed_out = true;
    context_.TryCancel();
  };
  std::unique_lock lock(mu_);
  start(&op);
  while (!op.done) {
    const bool bounded = deadline && !cancelled;
    // Another thread is draining the queue. After each wake the loop checks its own operation
    // first, then may take over the pump.
    if (pumping_) {
      if (bounded) {
        if (completed_.wait_until(lock, *deadline) == std::cv_status::timeout) expire();
      } else {
        completed_.wait(lock);
      }
      continue;
    }
    pumping_ = true;
    // Released while blocking, so other threads can start operations whose completions this thread
    // then collects.
    lock.unlock();
    void* tag = nullptr;
    bool ok = false;
    gpr_timespec until = gpr_inf_future(GPR_CLOCK_MONOTONIC);
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The remaining time is carried over to gRPC's clock. A deadline missed by 5 ms gives -5000
      // microseconds, raised to 0, so the queue is only polled.
      until = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                           gpr_time_from_micros(std::max<int64_t>(left.count(), 0), GPR_TIMESPAN));
    }
    const auto next = queue_.AsyncNext(&tag, &ok, until);
    lock.lock();
    pumping_ = false;
    if (next == grpc::CompletionQueue::GOT_EVENT) {
      // The completion may belong to another thread's operation.
      auto* finished = static_cast<Op*>(tag);
      finished->ok = ok;
      finished->done = true;
    } else if (next == grpc::CompletionQueue::TIMEOUT) {
      expire();
    }
    // Wakes the owner of that operation, or hands the pump to a waiter.
    completed_.notify_all();
    // The queue was shut down: nothing more completes.
    if (next == grpc::CompletionQueue::SHUTDOWN) break;
  }
  return op.done && op.ok;
}

Status Reporter::StreamHandle::Write(const wire::AgentMessage& message) {
  if (!call_) return Fail(EndOfStreamError());
  // A server drops the whole stream for a message over its limit.
  if (auto st = CheckSendSize(message, "AgentMessage"); !st) return st;
  grpc::ByteBuffer bytes;
  {
    grpc::ProtoBufferWriter writer(&bytes, grpc::kProtoBufferWriterMaxBufferLength,
                                   static_cast<int>(message.ByteSizeLong()));
    if (!message.SerializeToZeroCopyStream(&writer)) {
      return Fail(Error::Invalid("AgentMessage could not be encoded"));
    }
  }
  // Taken after encoding, so a large message does not hold up other writers while it is
  // serialised. The limit starts below, once the lock is held, and excludes the wait for earlier
  // writes.
  std::lock_guard lock(write_mu_);
  std::optional<Deadline> deadline;
  if (write_limit_ > Duration::zero()) deadline = std::chrono::steady_clock::now() + write_limit_;
  bool timed_out = false;
  if (Perform([&](void* tag) { call_->Write(bytes, tag); }, deadline, &timed_out)) return {};
  if (timed_out) {
    return Fail(
        Error::Timeout(fmt::format("the server took no message for {}; the stream was cancelled",
                                   DurationText(write_limit_))));
  }
  // The write failed because the call is over: its final status says why.
  const std::optional<grpc::Status> status = statusAfterFailedWrite();
  if (!status) return Fail(Error::Connection("stream ended"));
  if (status->ok()) return Fail(Error::Connection("EOF: the server ended the stream"));
  return Fail(Error::Connection("stream ended: " + RpcError(*status).message()));
}

std::optional<grpc::Status> Reporter::StreamHandle::statusAfterFailedWrite() {
  // The wait releases finish_mu_, which lets Read clear reading_. With no read in flight it
  // returns at once and this thread finishes the call itself.
  std::unique_lock lock(finish_mu_);
  // A read in flight fails with the call, and its thread then finishes it.
  finish_changed_.wait_for(lock, std::chrono::seconds(2),
                           [this] { return finished_.has_value() || !reading_; });
  if (finished_) return finished_;
  if (reading_) return std::nullopt;
  return finishLocked();
}

Expected<bool> Reporter::StreamHandle::Read(wire::ServerMessage* message) {
  if (!call_ || ended_) return false;
  {
    // finishLocked holds this lock for its whole operation, so a read can start neither beside a
    // Finish nor after one.
    std::lock_guard lock(finish_mu_);
    if (finished_) return false;
    reading_ = true;
  }
  grpc::ByteBuffer bytes;
  const bool got = Perform([&](void* tag) { call_->Read(&bytes, tag); });
  {
    std::lock_guard lock(finish_mu_);
    reading_ = false;
  }
  finish_changed_.notify_all();
  if (!got) {
    ended_ = true;
    return false;
  }
  grpc::ProtoBufferReader reader(&bytes);
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    // Drops fields parsed before the error. ended_ stays false, so the next Read carries on.
    message->Clear();
    return Fail(Error::Invalid(fmt::format(
        "undecodable ServerMessage of {} bytes (malformed, or a text field that is not UTF-8)",
        bytes.Length())));
  }
  return true;
}

grpc::Status Reporter::StreamHandle::Finish() {
  std::lock_guard lock(finish_mu_);
  return finishLocked();
}

grpc::Status Reporter::StreamHandle::finishLocked() {
  // A second caller blocks on finish_mu_ until the first has its status, then gets that copy.
  if (finished_) return *finished_;
  if (!call_) {
    finished_ = grpc::Status(grpc::StatusCode::INTERNAL, "Connect call could not be created");
    return *finished_;
  }
  grpc::Status status;
  Perform([&](void* tag) { call_->Finish(&status, tag); });
  finished_ = status;
  finish_changed_.notify_all();
  return *finished_;
}

}  // namespace nodewarden::reporter
