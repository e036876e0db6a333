#include "reporter/link_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodewarden::reporter {
namespace {

TEST(ClassifyReceiveStatus, GoesByTheStatusCodeAlone) {
  struct Case {
    std::string name;
    grpc::Status status;
    ReceiveErrorClass want;
  };
  const std::vector<Case> cases = {
      {"normal end", grpc::Status::OK, ReceiveErrorClass::kEndOfStream},
      {"server went away", grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"),
       ReceiveErrorClass::kClosing},
      {"our own cancel", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"),
       ReceiveErrorClass::kClosing},
      {"calm down", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, ""),
       ReceiveErrorClass::kThrottled},
      {"server error", grpc::Status(grpc::StatusCode::INTERNAL, "boom"), ReceiveErrorClass::kOther},
      {"deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       ReceiveErrorClass::kOther},
      {"not implemented", grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""),
       ReceiveErrorClass::kOther},
      // The texts a peer puts in its status do not change the class.
      {"throttling words on a going-away",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "GOAWAY: ENHANCE_YOUR_CALM too_many_pings"),
       ReceiveErrorClass::kClosing},
      {"closing words on a server error",
       grpc::Status(grpc::StatusCode::INTERNAL, "transport is closing"), ReceiveErrorClass::kOther},
      {"throttling words in the details",
       grpc::Status(grpc::StatusCode::ABORTED, "aborted", "ENHANCE_YOUR_CALM"),
       ReceiveErrorClass::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyReceiveStatus(c.status), c.want);
  }
}

}  // namespace
}  // namespace nodewarden::reporter
