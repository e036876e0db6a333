#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

// Every bound on the size of what the agent sends to the server or keeps of
// what a database hands it, in one place.
namespace nodewarden {

// What a server with the RPC library's default settings accepts in one
// message; a larger one resets the stream it came on.
inline constexpr size_t kServerReceiveLimit = 4 * 1048576;
// The largest message the agent sends, with headroom below that limit.
inline constexpr size_t kMaxSendBytes = kServerReceiveLimit - 256 * 1024;
// Where answers that can be cut (log analyses, best practices) stop adding
// entries, so the whole message stays under kMaxSendBytes with room to spare.
inline constexpr size_t kAnswerBudgetBytes = 3 * 1048576;
// One text field of a node report or an alarm event.
inline constexpr size_t kMaxFieldBytes = 4096;
// One text or binary value read from a database; what is beyond is not kept.
inline constexpr size_t kMaxReadValueBytes = 1048576;

// The first `max_bytes` bytes of `text`; valid UTF-8 is cut before a
// character that would straddle the bound, so it stays valid.
inline std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  if (IsValidUtf8(text)) {
    // Back off over continuation bytes (10xxxxxx) to a character start.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return text.substr(0, end);
}

// The functions below need the protobuf library (nw_size_bounds); the
// constants and Utf8Prefix above need only nw_common.

// Cuts every singular string field of `message` (not of nested messages) to
// `max_bytes` with Utf8Prefix. True when a field was cut.
bool BoundTextFields(google::protobuf::Message& message, size_t max_bytes = kMaxFieldBytes);

// Fails (kInvalid) when `message` serialises to more than kMaxSendBytes;
// `what` names it in the error.
Status CheckSendSize(const google::protobuf::MessageLite& message, std::string_view what);

}  // namespace nodewarden
