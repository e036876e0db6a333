/*
 * Checks how a failed gRPC status becomes an Error and what can be read back from it. RpcError
 * sets kind and text from the status, RpcCodeOf returns the code, and IsUnreachable tells a server
 * that could not be reached from one that answered with an error. Both answers must survive Wrap,
 * since callers add their own context before the error is judged.
 */
#include "common/rpc_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nodewarden {
namespace {

TEST(RpcError, CarriesTheCodeKindAndText) {
  struct Case {
    std::string name;
    grpc::Status status;
    Error::Kind want_kind;
    std::string want_text;
    bool want_unreachable;
  };
  // UNAVAILABLE and CANCELLED become connection errors and DEADLINE_EXCEEDED a timeout, and these
  // three count as unreachable. The other codes in the table become kOther, because the server did
  // answer. The code's name is part of the text, as in "rpc error: code = NOT_FOUND desc = no
  // threshold settings".
  const std::vector<Case> cases = {
      {"unavailable",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses"),
       Error::Kind::kConnection,
       "rpc error: code = UNAVAILABLE desc = failed to connect to all addresses", true},
      {"cancelled", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"),
       Error::Kind::kConnection, "rpc error: code = CANCELLED desc = Cancelled", true},
      {"deadline", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"),
       Error::Kind::kTimeout, "rpc error: code = DEADLINE_EXCEEDED desc = Deadline Exceeded", true},
      {"the server's own answer",
       grpc::Status(grpc::StatusCode::NOT_FOUND, "no threshold settings"), Error::Kind::kOther,
       "rpc error: code = NOT_FOUND desc = no threshold settings", false},
      // Words in the text count for nothing; the code decides.
      {"connection words under another code",
       grpc::Status(grpc::StatusCode::INTERNAL, "connection reset, transport is closing"),
       Error::Kind::kOther,
       "rpc error: code = INTERNAL desc = connection reset, transport is closing", false},
      {"throttled", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too_many_pings"),
       Error::Kind::kOther, "rpc error: code = RESOURCE_EXHAUSTED desc = too_many_pings", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = RpcError(c.status);
    EXPECT_EQ(err.kind(), c.want_kind);
    EXPECT_EQ(err.message(), c.want_text);
    // RpcCodeOf returns an optional, and an empty one equals no code, so this also proves that a
    // code is present.
    EXPECT_EQ(RpcCodeOf(err), c.status.error_code());
    EXPECT_EQ(IsUnreachable(err), c.want_unreachable);
    // A caller's context keeps the code and the verdict.
    const Error wrapped = err.Wrap("alarm gönderilemedi");
    EXPECT_EQ(RpcCodeOf(wrapped), c.status.error_code());
    EXPECT_EQ(IsUnreachable(wrapped), c.want_unreachable);
  }
}

// An error that did not come from a gRPC status has no code, yet it may still count as unreachable
// through its kind. A Connection error does, wrapped or not. Error::Canceled does not, unlike the
// gRPC code CANCELLED above, so stopping the agent's own work is not taken for a lost server.
TEST(RpcError, OtherErrorsCarryNoCode) {
  struct Case {
    std::string name;
    Error error;
    bool want_unreachable;
  };
  const std::vector<Case> cases = {
      {"no connection yet", Error::Connection("no server connection"), true},
      {"wrapped connection error", Error::Connection("EOF").Wrap("agent bilgileri gönderilemedi"),
       true},
      // Texts that name a connection do not make one.
      {"connection words", Error("connection reset: transport is closing"), false},
      {"stopped", Error::Canceled("alarm monitor stopped"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer must be no value at all, not the code OK, which would read as a call that
    // succeeded.
    EXPECT_EQ(RpcCodeOf(c.error), std::nullopt);
    EXPECT_EQ(IsUnreachable(c.error), c.want_unreachable);
  }
}

}  // namespace
}  // namespace nodewarden
