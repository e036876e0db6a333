#pragma once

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

}  // namespace nodewarden::reporter
