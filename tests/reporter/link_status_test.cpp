/*
 * Checks how ClassifyReceiveStatus sorts the status that ended a receive, using hand-built gRPC
 * statuses, so no server or stream is needed. One table pairs each status with its expected class,
 * and a single loop runs the rows independently of each other.
 */
#include "reporter/link_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodewarden::reporter {
namespace {

// By the status code, and for a connection closed for pinging too often by
// the RPC library's own texts for that one case.
TEST(ClassifyReceiveStatus, GoesByTheStatusCodeAndTheLibrarysTextForTooManyPings) {
  struct Case {
    // Used only to label a failure, so it has no effect on the outcome.
    std::string name;
    grpc::Status status;
    ReceiveErrorClass want;
  };
  // The UNAVAILABLE rows differ only in message: "Socket closed" and "GOAWAY received" want
  // kClosing, while "Too many pings" and the text with "too_many_pings" want kThrottled, so the
  // word GOAWAY alone must not decide. RESOURCE_EXHAUSTED wants kThrottled even with an empty
  // message. The ABORTED row puts its words in the third argument, the error details, which must
  // not change the class.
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
      {"calm down with the library's text",
       grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too_many_pings"),
       ReceiveErrorClass::kThrottled},
      // A GOAWAY for pinging too often reaches the call as UNAVAILABLE.
      {"too many pings", grpc::Status(grpc::StatusCode::UNAVAILABLE, "Too many pings"),
       ReceiveErrorClass::kThrottled},
      {"the GOAWAY's debug data",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "GOAWAY: ENHANCE_YOUR_CALM too_many_pings"),
       ReceiveErrorClass::kThrottled},
      {"any other going-away", grpc::Status(grpc::StatusCode::UNAVAILABLE, "GOAWAY received"),
       ReceiveErrorClass::kClosing},
      // Other codes keep their class whatever the text says.
      {"ping words on a server error", grpc::Status(grpc::StatusCode::INTERNAL, "Too many pings"),
       ReceiveErrorClass::kOther},
      {"ping words on our own cancel", grpc::Status(grpc::StatusCode::CANCELLED, "too_many_pings"),
       ReceiveErrorClass::kClosing},
      {"closing words on a server error",
       grpc::Status(grpc::StatusCode::INTERNAL, "transport is closing"), ReceiveErrorClass::kOther},
      {"throttling words in the details",
       grpc::Status(grpc::StatusCode::ABORTED, "aborted", "ENHANCE_YOUR_CALM"),
       ReceiveErrorClass::kOther},
  };
  for (const auto& c : cases) {
    // Every row fails at the same EXPECT_EQ, so the trace tells which one it was.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(ClassifyReceiveStatus(c.status), c.want);
  }
}

}  // namespace
}  // namespace nodewarden::reporter
