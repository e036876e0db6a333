#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared/log_file.hpp"

// Plain records of the PostgreSQL log finder and analyser. The reporter turns
// them into answer maps; nothing here knows the wire format.
namespace nodewarden::engine::postgres {

using PostgresLogFile = engine::LogFile;

// One log entry with every field the answer carries. The analyser fills
// timestamp, log_level, process_id, message, internal_query, duration_ms,
// user_name and database; the others stay empty.
struct PostgresLogEntry {
  int64_t timestamp = 0;  // Unix seconds
  std::string log_level;
  std::string user_name;
  std::string database;
  std::string process_id;
  std::string connection_from;
  std::string session_id;
  std::string session_line_num;
  std::string command_tag;
  std::string session_start_time;
  std::string virtual_transaction_id;
  std::string transaction_id;
  std::string error_severity;
  std::string sql_state_code;
  std::string message;
  std::string detail;
  std::string hint;
  std::string internal_query;
  int64_t duration_ms = 0;

  bool operator==(const PostgresLogEntry&) const = default;
};

// The analyser's fields of an entry as views into the response that holds it;
// valid as long as that response (or one it was moved into) lives.
struct PostgresLogEntryView {
  int64_t timestamp = 0;
  std::string_view log_level;
  std::string_view user_name;
  std::string_view database;
  std::string_view process_id;
  std::string_view message;
  std::string_view internal_query;
  int64_t duration_ms = 0;

  PostgresLogEntry ToEntry() const;
};

// Every entry of one analysed file, in file order.
//
// A large log yields about as many entries as lines, so entries are packed:
// their texts sit in arena blocks that never move, and an index of small
// fixed-size records points into them. Memory stays close to the size of the
// text kept, with no reallocation peaks. Move-only.
class PostgresLogAnalyzeResponse {
 public:
  PostgresLogAnalyzeResponse();
  ~PostgresLogAnalyzeResponse();
  PostgresLogAnalyzeResponse(PostgresLogAnalyzeResponse&&) noexcept;
  PostgresLogAnalyzeResponse& operator=(PostgresLogAnalyzeResponse&&) noexcept;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size().
  PostgresLogEntryView View(size_t i) const;
  PostgresLogEntry Entry(size_t i) const { return View(i).ToEntry(); }
  std::vector<PostgresLogEntry> Entries() const;

  // Limits of one entry: the short fields (level, process id, user,
  // database) and a message that carries a query come from one log line and
  // take at most kMaxShortText bytes; message and query together below 4 GiB.
  static constexpr size_t kMaxShortText = 65534;
  static constexpr size_t kMaxBody = UINT32_MAX;
  static constexpr size_t kNoQuery = static_cast<size_t>(-1);

  // Appends an entry. The message is body[0, message_len); the query is
  // body[query_start, end), or empty when query_start is kNoQuery. The two
  // usually overlap (a statement is the tail of its message), so one copy of
  // the body serves both.
  // REQUIRES: the limits above; message_len <= body.size(); with a query,
  // query_start <= message_len <= kMaxShortText.
  void Append(int64_t timestamp, int64_t duration_ms, std::string_view log_level,
              std::string_view process_id, std::string_view user_name, std::string_view database,
              std::string_view body, size_t message_len, size_t query_start);
  // Appends a plain entry (its analyser fields; the rest are not kept). Fails
  // when a text exceeds the limits above.
  bool Append(const PostgresLogEntry& e);

  // Building an entry in place, so that each text is copied once: Open()
  // starts it with the short fields and the first message text, Extend() adds
  // a line feed and a continuation line, OpenBody() shows the body so far and
  // Close() files the entry as Append() would.
  // REQUIRES: one entry open at a time, no Append() while one is, and the
  // limits above.
  void Open(std::string_view log_level, std::string_view process_id, std::string_view user_name,
            std::string_view database, std::string_view message);
  void Extend(std::string_view text);
  std::string_view OpenBody() const {
    return std::string_view(open_ + open_head_, open_size_ - open_head_);
  }
  void Close(int64_t timestamp, int64_t duration_ms, size_t message_len, size_t query_start);

  // Bytes of memory taken for texts and index, for benchmark figures.
  size_t MemoryBytes() const;

 private:
  struct Packed {
    int64_t timestamp;
    int64_t duration_ms;
    const char* block;  // level, process id, user, database, body
    uint32_t body_len;
    uint16_t message_len;  // of a message with a query; else the body is the message
    uint16_t query_start;  // kPackedNoQuery when there is none
    uint16_t level_len, pid_len, user_len, db_len;
  };
  static constexpr uint16_t kPackedNoQuery = UINT16_MAX;
  class Blocks;

  char* Take(size_t n);
  size_t NextTextBlock() const;
  char* Reserve(size_t n);
  Packed& NewPacked();
  const Packed& At(size_t i) const;

  std::unique_ptr<Blocks> blocks_;
  char* free_ = nullptr;
  size_t free_left_ = 0;
  // The entry being built: its block, bytes written, bytes before the body,
  // and the lengths of its short fields.
  char* open_ = nullptr;
  size_t open_size_ = 0;
  size_t open_head_ = 0;
  uint16_t open_lens_[4] = {};
  // Index chunks double in size up to a limit, then stay at it.
  std::vector<Packed*> index_chunks_;
  size_t size_ = 0;
  size_t chunk_left_ = 0;
};

}  // namespace nodewarden::engine::postgres
