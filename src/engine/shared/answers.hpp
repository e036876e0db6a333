#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/size_bounds.hpp"
#include "common/value.hpp"
#include "common/wire.hpp"
#include "engine/shared/log_file.hpp"
#include "reporter/dispatch.hpp"

// Sending the answers of the commands that build their own messages, the
// same way for every engine.
namespace nodewarden::engine {

// Sends an encoded answer. An answer that could not be encoded is logged (its
// error already names the failing step) and not sent; a failed send is logged
// with `send_failed`. True when the answer went out.
bool SendEncoded(reporter::CommandContext& ctx, Expected<wire::AgentMessage> message,
                 std::string_view send_failed);

// The result map as the query's answer; true when it went out.
bool SendMap(reporter::CommandContext& ctx, const ValueMap& answer);

// An error answer with `text`.
void SendError(reporter::CommandContext& ctx, std::string text);

// The answer of a log listing command of `engine` ("MongoDB", "PostgreSQL"):
// the files in the finder's order with their count, or the finder's error.
// Logs each file, and the count once the answer went out.
void SendLogFileList(reporter::CommandContext& ctx, std::string_view engine,
                     const Expected<std::vector<LogFile>>& files);

// The success answer of a log analysis with up to `count` entries, each
// entry a map of the fields `fields` gives for it, written straight into the
// message: no map or Struct of the whole answer is built. Entries stop
// before they take the answer past `budget_bytes`: "count" is then the
// number kept and "data_truncated" is true, so the answer still fits one
// server message. A text that is not UTF-8 fails it with "Struct'a
// dönüştürme hatası: <cause>", one too large for a message with "Any tipine
// dönüştürülemedi: <cause>".
Expected<wire::AgentMessage> LogEntriesAnswer(const std::string& query_id, size_t count,
                                              const reporter::EntryFieldsFn& fields,
                                              size_t budget_bytes = kAnswerBudgetBytes);

// The slow-query threshold argument of the log analysis commands: a whole
// number of milliseconds, 0 when it does not parse.
int64_t ParseThresholdMs(std::string_view text);

}  // namespace nodewarden::engine
