#include "reporter/stream_handle.hpp"

#include <fmt/format.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <string>

namespace nodewarden::reporter {
namespace {

const std::string& ConnectMethod() {
  static const std::string method =
      std::string("/") + wire::AgentService::service_full_name() + "/Connect";
  return method;
}

}  // namespace

Reporter::StreamHandle::StreamHandle(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)) {
  grpc::GenericStub stub(channel_);
  call_ = stub.PrepareCall(&context_, ConnectMethod(), &queue_);
  if (!call_) return;
  started_ = Perform([this](void* tag) { call_->StartCall(tag); });
}

Reporter::StreamHandle::~StreamHandle() {
  if (call_ && !finished_) {
    context_.TryCancel();
    Finish();
  }
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool Reporter::StreamHandle::Perform(const std::function<void(void* tag)>& start) {
  Op op;
  std::unique_lock lock(mu_);
  start(&op);
  while (!op.done) {
    if (pumping_) {
      completed_.wait(lock);
      continue;
    }
    pumping_ = true;
    lock.unlock();
    void* tag = nullptr;
    bool ok = false;
    const bool got = queue_.Next(&tag, &ok);
    lock.lock();
    pumping_ = false;
    if (got) {
      auto* finished = static_cast<Op*>(tag);
      finished->ok = ok;
      finished->done = true;
    }
    // Wakes the owner of that operation, or hands the pump to a waiter.
    completed_.notify_all();
    if (!got) break;  // the queue was shut down: nothing more completes
  }
  return op.done && op.ok;
}

Status Reporter::StreamHandle::Write(const wire::AgentMessage& message) {
  if (!call_) return Fail(EndOfStreamError());
  grpc::ByteBuffer bytes;
  {
    grpc::ProtoBufferWriter writer(&bytes, grpc::kProtoBufferWriterMaxBufferLength,
                                   static_cast<int>(message.ByteSizeLong()));
    if (!message.SerializeToZeroCopyStream(&writer)) {
      return Fail(Error::Invalid("AgentMessage could not be encoded"));
    }
  }
  std::lock_guard lock(write_mu_);
  if (!Perform([&](void* tag) { call_->Write(bytes, tag); })) return Fail(EndOfStreamError());
  return {};
}

Expected<bool> Reporter::StreamHandle::Read(wire::ServerMessage* message) {
  if (!call_ || ended_ || finished_) return false;
  grpc::ByteBuffer bytes;
  if (!Perform([&](void* tag) { call_->Read(&bytes, tag); })) {
    ended_ = true;
    return false;
  }
  grpc::ProtoBufferReader reader(&bytes);
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    message->Clear();
    return Fail(Error::Invalid(fmt::format(
        "undecodable ServerMessage of {} bytes (malformed, or a text field that is not UTF-8)",
        bytes.Length())));
  }
  return true;
}

grpc::Status Reporter::StreamHandle::Finish() {
  if (finished_) return *finished_;
  if (!call_) {
    finished_ = grpc::Status(grpc::StatusCode::INTERNAL, "Connect call could not be created");
    return *finished_;
  }
  grpc::Status status;
  Perform([&](void* tag) { call_->Finish(&status, tag); });
  finished_ = status;
  return *finished_;
}

}  // namespace nodewarden::reporter
