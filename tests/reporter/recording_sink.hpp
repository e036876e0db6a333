#pragma once

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reporter/dispatch.hpp"

namespace nodewarden::reporter {

// An AnswerSink that keeps every message it is given, or fails each send
// with a connection error while `fail_sends` is set.
class RecordingSink : public AnswerSink {
 public:
  Status Send(const wire::AgentMessage& m) override {
    if (fail_sends) return Fail(Error(Error::Kind::kConnection, "EOF"));
    sent.push_back(m);
    return {};
  }
  Status Reconnect() override {
    ++reconnects;
    return {};
  }
  bool fail_sends = false;
  int reconnects = 0;
  std::vector<wire::AgentMessage> sent;
};

// The answer map of a query result as JSON; {"undecodable": true} when the
// result is no Struct.
inline nlohmann::json AnswerJson(const wire::AgentMessage& m) {
  google::protobuf::Struct s;
  if (!m.query_result().result().UnpackTo(&s)) return nlohmann::json{{"undecodable", true}};
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(s, &text);
  return nlohmann::json::parse(text);
}

}  // namespace nodewarden::reporter
