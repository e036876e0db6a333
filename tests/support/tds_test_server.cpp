/*
 * Speaks enough of the TDS protocol on loopback TCP for a client to log in and receive scripted
 * answers to its SQL batches. An acceptor thread starts one worker per connection; the worker
 * reads a whole message, finds a TdsReply for a batch through Match, writes it as tokens into an
 * Out buffer and sends that in packets. Rules, logs, counters and the list of open sockets are
 * shared between threads under mu_. Rules are looked up when a batch arrives, so a test can add
 * them while clients are connected.
 */
#include "support/tds_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nodewarden::testing {

// A non-null pattern selects regular expression matching; otherwise `exact`, stored trimmed, is
// compared with the trimmed batch.
struct TdsTestServer::Rule {
  std::string exact;
  std::unique_ptr<RE2> pattern;
  TdsReply reply;
};

namespace {

// Packet types.
constexpr uint8_t kSqlBatch = 0x01;
constexpr uint8_t kReply = 0x04;
constexpr uint8_t kAttention = 0x06;
constexpr uint8_t kLogin7 = 0x10;
constexpr uint8_t kPreLogin = 0x12;

// Token types.
constexpr uint8_t kColMetadata = 0x81;
constexpr uint8_t kError = 0xAA;
constexpr uint8_t kInfo = 0xAB;
constexpr uint8_t kLoginAck = 0xAD;
constexpr uint8_t kRow = 0xD1;
constexpr uint8_t kNbcRow = 0xD2;
constexpr uint8_t kEnvChange = 0xE3;
constexpr uint8_t kDone = 0xFD;

// DONE status bits.
constexpr uint16_t kDoneMore = 0x0001;
constexpr uint16_t kDoneError = 0x0002;
constexpr uint16_t kDoneCount = 0x0010;
constexpr uint16_t kDoneAttn = 0x0020;
constexpr uint16_t kSelectCmd = 0xC1;

// Longest value sent inline; longer ones use the chunked form.
constexpr size_t kMaxInlineBytes = 8000;
// Has to stay ASCII: Message counts two bytes per char of it without converting it first.
constexpr std::string_view kServerName = "nwtest";
// Latin1 general, case-insensitive: the bytes the server sends for it.
constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};

// Decodes UTF-8 by the lead byte: C3 A9 gives (3 << 6) | 0x29 = U+00E9. The index checks keep
// reads inside the string when the text ends in the middle of a character.
std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    size_t n = 1;
    if (b >= 0xF0 && i + 3 < s.size()) {
      c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
          (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    // Code points above 16 bits become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, whose
    // upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

// Reads little-endian units, so `p` must hold 2 * units bytes.
std::string FromUtf16(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    char32_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    // Joins a surrogate pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600. A high surrogate in the last unit has no partner to read and is encoded by itself.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const char32_t lo = static_cast<char16_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A token stream being written.
class Out {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  // Low byte first, so 0x1234 goes out as 34 12. U32 and U64 build on this and share the order;
  // packet headers, written elsewhere, put the high byte first.
  void U16(uint16_t v) {
    U8(v & 0xFF);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void Ucs2(const std::u16string& s) {
    for (char16_t c : s) U16(c);
  }
  // Text with a one-byte count of characters.
  void BVarChar(std::string_view s) {
    // The count is in UTF-16 units, not in bytes of `s`, and must fit one byte, so the text may
    // have at most 255 units.
    const auto u = ToUtf16(s);
    U8(static_cast<uint8_t>(u.size()));
    Ucs2(u);
  }
  // The same with a two-byte count, for texts of up to 65535 units.
  void USVarChar(std::string_view s) {
    const auto u = ToUtf16(s);
    U16(static_cast<uint16_t>(u.size()));
    Ucs2(u);
  }
  std::vector<uint8_t>& bytes() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// The length covers what follows the length field itself. For "db" and "master" that is 1 for the
// type, 1 + 4 for the new value and 1 + 12 for the old, 19 in all.
void EnvChangeText(Out& o, uint8_t type, std::string_view now, std::string_view before) {
  const size_t len = 1 + 1 + 2 * ToUtf16(now).size() + 1 + 2 * ToUtf16(before).size();
  o.U8(kEnvChange);
  o.U16(static_cast<uint16_t>(len));
  o.U8(type);
  o.BVarChar(now);
  o.BVarChar(before);
}

// Error and info tokens share this layout and differ in the token byte. The length must agree with
// the writes below: for the text "ab" it is 4 + 1 + 1 + 2 + 4 + 1 + 12 + 1 + 4 = 30. A mismatch
// would make the client lose its place in the stream.
void Message(Out& o, uint8_t token, const TdsServerError& e) {
  const size_t len =
      4 + 1 + 1 + 2 + 2 * ToUtf16(e.text).size() + 1 + 2 * kServerName.size() + 1 + 4;
  o.U8(token);
  o.U16(static_cast<uint16_t>(len));
  o.U32(static_cast<uint32_t>(e.number));
  o.U8(e.state);
  o.U8(e.severity);
  o.USVarChar(e.text);
  o.BVarChar(kServerName);
  // An empty procedure name, sent as a single zero count, followed by the line number.
  o.BVarChar("");
  o.U32(1);
}

// The row count takes eight bytes, the width used since TDS 7.2.
void Done(Out& o, uint16_t status, uint16_t cmd, uint64_t rows) {
  o.U8(kDone);
  o.U16(status);
  o.U16(cmd);
  o.U64(rows);
}

// Decides the form for a whole column, because the metadata announces it once for all rows. One
// text of 4001 units (8002 bytes) therefore makes the column's short values chunked too.
// ColMetadata and Rows both ask here and must get the same answer, or the client would misread the
// cells.
bool IsLong(const TdsResultSet& set, size_t col) {
  const TdsType t = set.columns[col].type;
  if (t == TdsType::kXml) return true;
  if (t != TdsType::kNVarChar && t != TdsType::kVarBinary) return false;
  for (const auto& row : set.rows) {
    // Rows that are too short are passed over here; Rows reports them.
    if (col >= row.size()) continue;
    if (const auto* s = std::get_if<std::string>(&row[col])) {
      if (ToUtf16(*s).size() * 2 > kMaxInlineBytes) return true;
    }
    if (const auto* b = std::get_if<TdsBinary>(&row[col])) {
      if (b->data.size() > kMaxInlineBytes) return true;
    }
  }
  return false;
}

void ColMetadata(Out& o, const TdsResultSet& set) {
  o.U8(kColMetadata);
  o.U16(static_cast<uint16_t>(set.columns.size()));
  for (size_t i = 0; i < set.columns.size(); ++i) {
    o.U32(0);       // user type
    o.U16(0x0001);  // nullable
    const bool long_form = IsLong(set, i);
    switch (set.columns[i].type) {
      case TdsType::kInt:
        // The nullable integer type: int and bigint share this code and are told apart by the
        // width byte after it. Being nullable, it allows the zero length that Cell writes for a
        // null.
        o.U8(0x26);
        o.U8(4);
        break;
      case TdsType::kBigInt:
        o.U8(0x26);
        o.U8(8);
        break;
      case TdsType::kBit:
        o.U8(0x68);
        o.U8(1);
        break;
      case TdsType::kFloat:
        o.U8(0x6D);
        o.U8(8);
        break;
      case TdsType::kNVarChar:
        o.U8(0xE7);
        // 0xFFFF in place of a maximum size announces the chunked form.
        o.U16(long_form ? 0xFFFF : kMaxInlineBytes);
        o.Raw(kCollation, sizeof kCollation);
        break;
      case TdsType::kVarBinary:
        o.U8(0xA5);
        o.U16(long_form ? 0xFFFF : kMaxInlineBytes);
        break;
      case TdsType::kDateTime2:
        o.U8(0x2A);
        // Scale 7 means units of 100 ns, which the tick calculation in Cell depends on.
        o.U8(7);
        break;
      case TdsType::kXml:
        o.U8(0xF1);
        o.U8(0);  // no schema
        break;
    }
    o.BVarChar(set.columns[i].name);
  }
}

// A string cell in a binary column is passed through byte for byte; for text columns it becomes
// UTF-16, low byte first, so "A" turns into 41 00.
std::string CellBytes(const TdsCell& cell, TdsType type) {
  if (const auto* s = std::get_if<std::string>(&cell)) {
    if (type == TdsType::kVarBinary) return *s;
    const auto u = ToUtf16(*s);
    std::string out;
    for (char16_t c : u) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  }
  if (const auto* b = std::get_if<TdsBinary>(&cell)) return b->data;
  throw std::invalid_argument("tds test server: cell does not fit a text or binary column");
}

int64_t CellInt(const TdsCell& cell) {
  if (const auto* i = std::get_if<int64_t>(&cell)) return *i;
  // The conversion drops the fraction: 2.9 becomes 2.
  if (const auto* d = std::get_if<double>(&cell)) return static_cast<int64_t>(*d);
  throw std::invalid_argument("tds test server: cell does not fit an integer column");
}

// Writes one value in the form its column's metadata promised, so `long_form` must be the IsLong
// result for that column. Fixed-size types start with a length byte, where zero stands for null.
void Cell(Out& o, const TdsCell& cell, TdsType type, bool long_form) {
  const bool null = std::holds_alternative<std::nullptr_t>(cell);
  switch (type) {
    case TdsType::kInt:
    case TdsType::kBigInt:
    case TdsType::kBit: {
      const uint8_t width = type == TdsType::kInt ? 4 : type == TdsType::kBigInt ? 8 : 1;
      if (null) return o.U8(0);
      o.U8(width);
      const auto v = static_cast<uint64_t>(CellInt(cell));
      // Low byte first: 258 in an int column goes out as 04 02 01 00 00, the first byte being the
      // width. Cutting a negative number to the width keeps its two's complement form.
      for (uint8_t k = 0; k < width; ++k) o.U8(static_cast<uint8_t>(v >> (8 * k)));
      return;
    }
    case TdsType::kFloat: {
      if (null) return o.U8(0);
      const double d = std::holds_alternative<double>(cell) ? std::get<double>(cell)
                                                            : static_cast<double>(CellInt(cell));
      o.U8(8);
      uint64_t bits;
      // Copies the bit pattern of the double; a cast would convert the number instead.
      std::memcpy(&bits, &d, 8);
      o.U64(bits);
      return;
    }
    case TdsType::kDateTime2: {
      if (null) return o.U8(0);
      const auto& t = std::get<TdsDateTime>(cell);
      using namespace std::chrono;
      // Days are counted from 0001-01-01, which is day 0.
      const auto days = (sys_days(year_month_day{year{t.year}, month{t.month}, day{t.day}}) -
                         sys_days(year_month_day{year{1}, month{1}, day{1}}))
                            .count();
      // Time of day in 100 ns ticks: 01:00:00 gives 3600 * 10^9 / 100 = 36,000,000,000. A full day
      // has 864,000,000,000 ticks, too many for four bytes but within five; with three bytes for
      // the date this makes the eight announced below.
      const uint64_t ticks =
          ((uint64_t{t.hour} * 3600 + t.minute * 60 + t.second) * 1000000000ull + t.nanos) / 100;
      o.U8(8);
      for (int k = 0; k < 5; ++k) o.U8(static_cast<uint8_t>(ticks >> (8 * k)));
      for (int k = 0; k < 3; ++k) o.U8(static_cast<uint8_t>(days >> (8 * k)));
      return;
    }
    case TdsType::kNVarChar:
    case TdsType::kVarBinary:
    case TdsType::kXml: {
      if (!long_form) {
        // Null has its own length mark, so an empty text, with length 0, stays distinct from it.
        if (null) return o.U16(0xFFFF);
        const std::string b = CellBytes(cell, type);
        o.U16(static_cast<uint16_t>(b.size()));
        o.Raw(b.data(), b.size());
        return;
      }
      // In the chunked form a total length of all ones marks null, and no chunks follow.
      if (null) return o.U64(~uint64_t{0});
      const std::string b = CellBytes(cell, type);
      // The total comes first, then the chunks: 9000 bytes go out as 4000, 4000 and 1000. An empty
      // value has no chunk and consists of the total 0 and the terminator.
      o.U64(b.size());
      // Chunks of at most 4000 bytes, then the terminator.
      for (size_t pos = 0; pos < b.size(); pos += 4000) {
        const size_t n = std::min<size_t>(4000, b.size() - pos);
        o.U32(static_cast<uint32_t>(n));
        o.Raw(b.data() + pos, n);
      }
      o.U32(0);
      return;
    }
  }
}

void Rows(Out& o, const TdsResultSet& set, bool null_bitmap) {
  std::vector<bool> long_form(set.columns.size());
  // Worked out once per column, since IsLong may scan every row.
  for (size_t i = 0; i < set.columns.size(); ++i) long_form[i] = IsLong(set, i);
  for (const auto& row : set.rows) {
    if (row.size() != set.columns.size()) {
      throw std::invalid_argument("tds test server: row width differs from the columns");
    }
    if (null_bitmap) {
      o.U8(kNbcRow);
      // One bit per column, lowest bit first, rounded up to whole bytes: 10 columns need 2 bytes,
      // and a null in column 9 sets bit 1 of the second. Null cells are then left out of the row,
      // so the client finds them by the bitmap alone.
      std::vector<uint8_t> bitmap((row.size() + 7) / 8, 0);
      for (size_t i = 0; i < row.size(); ++i) {
        if (std::holds_alternative<std::nullptr_t>(row[i])) bitmap[i / 8] |= 1 << (i % 8);
      }
      o.Raw(bitmap.data(), bitmap.size());
      for (size_t i = 0; i < row.size(); ++i) {
        if (!std::holds_alternative<std::nullptr_t>(row[i])) {
          Cell(o, row[i], set.columns[i].type, long_form[i]);
        }
      }
    } else {
      o.U8(kRow);
      for (size_t i = 0; i < row.size(); ++i) Cell(o, row[i], set.columns[i].type, long_form[i]);
    }
  }
}

void Reply(Out& o, const TdsReply& r) {
  for (size_t i = 0; i < r.result_sets.size(); ++i) {
    const auto& set = r.result_sets[i];
    ColMetadata(o, set);
    Rows(o, set, r.null_bitmap_rows);
    // The flag tells the client to keep reading. Two result sets without an error end in status
    // 0x11 and then 0x10; with an error both carry the flag, and the error's own DONE closes the
    // reply.
    const bool more = i + 1 < r.result_sets.size() || r.error.has_value();
    Done(o, kDoneCount | (more ? kDoneMore : 0), kSelectCmd, set.rows.size());
  }
  if (r.error) {
    Message(o, kError, *r.error);
    // Exactly one DONE without the "more" flag must end a reply. An error brings its own, and a
    // reply with neither error nor result set gets a plain one below.
    Done(o, kDoneError, 0, 0);
  } else if (r.result_sets.empty()) {
    Done(o, 0, 0, 0);
  }
}

// Sends `payload` as reply packets of at most `packet_size` bytes.
bool SendPackets(int fd, const std::vector<uint8_t>& payload, size_t packet_size) {
  // The packet size includes the 8-byte header and must be larger than it; Serve uses 4096 or an
  // accepted size of at least 512. A payload of 5000 bytes at 4096 goes out as packets of 4096 and
  // 920 bytes.
  const size_t room = packet_size - 8;
  size_t pos = 0;
  uint8_t id = 1;
  do {
    const size_t n = std::min(room, payload.size() - pos);
    const bool last = pos + n == payload.size();
    // The header holds the total length with the high byte first, unlike the numbers in the token
    // stream. The second byte marks the last packet, and the id wraps from 255 to 0.
    std::vector<uint8_t> pkt = {kReply,
                                static_cast<uint8_t>(last ? 1 : 0),
                                static_cast<uint8_t>((n + 8) >> 8),
                                static_cast<uint8_t>(n + 8),
                                0x00,
                                0x33,
                                id++,
                                0x00};
    pkt.insert(pkt.end(), payload.begin() + static_cast<long>(pos),
               payload.begin() + static_cast<long>(pos + n));
    size_t sent = 0;
    while (sent < pkt.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return; the default SIGPIPE would end the
      // test process. The loop is needed because send may take only part of the data.
      const ssize_t w = send(fd, pkt.data() + sent, pkt.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<size_t>(w);
    }
    pos += n;
  } while (pos < payload.size());
  return true;
}

// recv may deliver less than asked, hence the loop. False stands for an error as well as for the
// end of the connection, which is also how a worker notices the shutdown done by Stop.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One message: the packets up to the one marked last.
std::optional<std::pair<uint8_t, std::vector<uint8_t>>> ReadMessage(int fd) {
  std::vector<uint8_t> payload;
  uint8_t type = 0;
  while (true) {
    uint8_t h[8];
    if (!ReadFull(fd, h, 8)) return std::nullopt;
    type = h[0];
    const size_t len = (size_t{h[2]} << 8) | h[3];
    // The length includes the header, so a smaller value would make len - 8 wrap around to a huge
    // size.
    if (len < 8) return std::nullopt;
    const size_t old = payload.size();
    payload.resize(old + len - 8);
    if (!ReadFull(fd, payload.data() + old, len - 8)) return std::nullopt;
    if (h[1] & 0x01) break;
  }
  return std::make_pair(type, std::move(payload));
}

// Reads past the end give 0. A login record that is too short therefore yields empty fields
// instead of an access outside the buffer.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t{Le16(b, at)} | (uint32_t{Le16(b, at + 2)} << 16) : 0;
}

// A text field of the login record, at the offset and length (characters)
// stored at `slot`.
std::string LoginText(const std::vector<uint8_t>& b, size_t slot, bool password = false) {
  const size_t off = Le16(b, slot);
  const size_t chars = Le16(b, slot + 2);
  // Offset and length come from the client, so they are checked against the record before copying.
  if (off + 2 * chars > b.size()) return "";
  std::vector<uint8_t> raw(b.begin() + static_cast<long>(off),
                           b.begin() + static_cast<long>(off + 2 * chars));
  // The client swaps the halves of each byte and then applies XOR 0xA5, so this undoes the steps
  // in reverse. For "a" (0x61) it sends 0xB3: XOR gives 0x16, and swapping gives 0x61 again.
  if (password) {
    for (auto& c : raw) {
      c ^= 0xA5;
      c = static_cast<uint8_t>((c << 4) | (c >> 4));
    }
  }
  return FromUtf16(raw.data(), chars);
}

std::vector<uint8_t> PreLoginReply() {
  // Options: version, encryption (not supported), instance, thread, MARS.
  const uint8_t tokens[] = {0x00, 0x01, 0x02, 0x03, 0x04};
  const uint8_t lengths[] = {6, 1, 1, 0, 1};
  std::vector<uint8_t> out;
  // The option table has five entries of five bytes and a terminator, so the data starts at byte
  // 26. Adding up the lengths puts version at 26, encryption at 32, instance at 33, and both the
  // empty thread option and MARS at 34.
  uint16_t offset = 5 * 5 + 1;
  for (int i = 0; i < 5; ++i) {
    out.push_back(tokens[i]);
    out.push_back(static_cast<uint8_t>(offset >> 8));
    out.push_back(static_cast<uint8_t>(offset));
    out.push_back(0);
    out.push_back(lengths[i]);
    offset = static_cast<uint16_t>(offset + lengths[i]);
  }
  out.push_back(0xFF);
  const uint8_t data[] = {16,        0, 0x10, 0x00, 0, 0, /*encryption*/ 0x02, /*instance*/ 0,
                          /*mars*/ 0};
  out.insert(out.end(), std::begin(data), std::end(data));
  return out;
}

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

TdsResultSet OneValue(std::string column, TdsType type, TdsCell value) {
  return TdsResultSet{.columns = {{std::move(column), type}}, .rows = {{std::move(value)}}};
}

// Throws when it cannot listen, so a constructed server is ready for clients. Port 0 lets the
// kernel choose, and getsockname then supplies the real number. The acceptor thread starts last
// because it uses the sockets and the wake pipe at once.
TdsTestServer::TdsTestServer(Options options) : options_(std::move(options)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe(wake_) != 0) {
    throw std::runtime_error("tds test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The pipe is closed after Stop, since the acceptor polls it until it has been joined.
TdsTestServer::~TdsTestServer() {
  Stop();
  close(wake_[0]);
  close(wake_[1]);
}

// The order matters. Setting the flag under the lock keeps AcceptLoop from adding further workers,
// and joining the acceptor first leaves workers_ unchanged while it is walked without the lock.
// The lock is released before the joins because the threads need it to finish. A second call
// returns at once.
void TdsTestServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shutdown wakes workers blocked in recv but leaves the descriptors open; Serve closes its
    // own.
    for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  const char c = 1;
  (void)!write(wake_[1], &c, 1);
  acceptor_.join();
  close(listen_fd_);
  for (auto& t : workers_) t.join();
}

void TdsTestServer::On(std::string sql, TdsReply reply) {
  auto rule = std::make_shared<Rule>();
  rule->exact = Trimmed(sql);
  rule->reply = std::move(reply);
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void TdsTestServer::OnMatch(std::string pattern, TdsReply reply) {
  auto rule = std::make_shared<Rule>();
  rule->pattern = std::make_unique<RE2>(pattern);
  // A bad pattern is reported to the test that scripts it, not when a batch arrives.
  if (!rule->pattern->ok()) throw std::invalid_argument("tds test server: bad pattern " + pattern);
  rule->reply = std::move(reply);
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

void TdsTestServer::SetDefault(TdsReply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

// Serve reads the flag once when a connection starts, so connections already being served keep
// their behaviour.
void TdsTestServer::SetStallLogin(bool stall) {
  std::lock_guard lock(mu_);
  options_.stall_login = stall;
}

std::vector<std::string> TdsTestServer::Batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

std::vector<TdsLogin> TdsTestServer::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int TdsTestServer::attentions() const {
  std::lock_guard lock(mu_);
  return attentions_;
}

// Counts refused databases as well as wrong credentials.
int TdsTestServer::failed_logins() const {
  std::lock_guard lock(mu_);
  return failed_logins_;
}

// Searches from the newest rule to the oldest, so a test can override an earlier answer by adding
// another rule. Patterns see the batch as sent, exact rules its trimmed text. The reply is
// returned as a copy, so the lock is not held while it is encoded and sent.
std::optional<TdsReply> TdsTestServer::Match(const std::string& sql) const {
  const std::string trimmed = Trimmed(sql);
  std::lock_guard lock(mu_);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = **it;
    if (r.pattern ? RE2::PartialMatch(sql, *r.pattern) : r.exact == trimmed) return r.reply;
  }
  return std::nullopt;
}

void TdsTestServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a pending client cannot delay the stop.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Answers go out at once, as a real server's do, not after the peer's
    // delayed acknowledgement.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Covers a client accepted while Stop was running: its socket was not in client_fds_ to be
    // shut down, so a worker for it could block the join.
    if (stopped_) {
      close(fd);
      return;
    }
    // Socket and worker are recorded under the same lock, so Stop sees both or neither.
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Handles one connection until the peer leaves, a send fails or Stop shuts the socket down. Packet
// size, protocol version and login state belong to the connection and live in locals; what tests
// can query is shared and locked.
void TdsTestServer::Serve(int fd) {
  size_t packet_size = 4096;
  uint32_t tds_version = 0x74000004;
  bool logged_in = false;
  bool stall_login = false;
  {
    std::lock_guard lock(mu_);
    stall_login = options_.stall_login;
  }
  while (true) {
    auto msg = ReadMessage(fd);
    if (!msg) break;
    auto& [type, body] = *msg;
    // Keeps reading and discarding, so the client waits for an answer while the connection stays
    // open.
    if (stall_login) continue;
    Out o;
    if (type == kPreLogin) {
      if (!SendPackets(fd, PreLoginReply(), packet_size)) break;
      continue;
    }
    if (type == kAttention) {
      {
        std::lock_guard lock(mu_);
        ++attentions_;
      }
      Done(o, kDoneAttn, 0, 0);
    } else if (type == kLogin7) {
      // The numbers are fixed places in the login record where an offset and a character count are
      // stored: the user name's offset is at 40 and its count at 42.
      TdsLogin login{.user = LoginText(body, 40),
                     .password = LoginText(body, 44, true),
                     .database = LoginText(body, 68),
                     .app = LoginText(body, 48),
                     .tds_version = Le32(body, 4)};
      tds_version = login.tds_version;
      const uint32_t asked = Le32(body, 8);
      // Sizes outside this range, including 0, leave the default of 4096. An accepted size already
      // applies to the answer to this login.
      if (asked >= 512 && asked <= 32767) packet_size = asked;
      // A login without a database gets the first configured one, so options_.databases must not
      // be empty.
      const std::string db = login.database.empty() ? options_.databases.front() : login.database;
      if (login.user != options_.user || login.password != options_.password) {
        Message(o, kError,
                {.number = 18456,
                 .state = 1,
                 .severity = 14,
                 .text = "Login failed for user '" + login.user + "'."});
        Done(o, kDoneError, 0, 0);
        std::lock_guard lock(mu_);
        ++failed_logins_;
      } else if (std::find(options_.databases.begin(), options_.databases.end(), db) ==
                 options_.databases.end()) {
        Message(o, kError,
                {.number = 4060,
                 .state = 1,
                 .severity = 11,
                 .text = "Cannot open database \"" + db + "\" requested by the login."});
        Done(o, kDoneError, 0, 0);
        std::lock_guard lock(mu_);
        ++failed_logins_;
      } else {
        // Type 1 reports the database change, and type 4 further down confirms the packet size as
        // text.
        EnvChangeText(o, 1, db, "master");
        Message(o, kInfo,
                {.number = 5701,
                 .state = 2,
                 .severity = 0,
                 .text = "Changed database context to '" + db + "'."});
        o.U8(kEnvChange);  // collation
        o.U16(1 + 1 + 5 + 1);
        o.U8(7);
        o.U8(5);
        o.Raw(kCollation, 5);
        o.U8(0);
        const std::string prog = "nwtest";
        o.U8(kLoginAck);
        o.U16(static_cast<uint16_t>(1 + 4 + 1 + 2 * prog.size() + 4));
        o.U8(1);
        // The client's own version is echoed, high byte first: 0x74000004 goes out as 74 00 00 04.
        for (int k = 3; k >= 0; --k) o.U8(static_cast<uint8_t>(tds_version >> (8 * k)));
        o.BVarChar(prog);
        o.U8(16);
        o.U8(0);
        o.U8(0);
        o.U8(1);
        EnvChangeText(o, 4, std::to_string(packet_size), std::to_string(packet_size));
        Done(o, 0, 0, 0);
        logged_in = true;
        // Recorded before the answer is sent, so a client that has seen its login succeed also
        // finds it in Logins().
        std::lock_guard lock(mu_);
        logins_.push_back(std::move(login));
      }
    } else if (type == kSqlBatch && logged_in) {
      size_t start = 0;
      // Batches of protocol 7.2 and later begin with their headers.
      if (tds_version >= 0x72000000) start = Le32(body, 0);
      if (start > body.size()) start = body.size();
      const std::string sql = FromUtf16(body.data() + start, (body.size() - start) / 2);
      {
        std::lock_guard lock(mu_);
        // Logged before the lookup, so batches that stall or match no rule are recorded too.
        batches_.push_back(sql);
      }
      std::optional<TdsReply> reply = Match(sql);
      static const RE2 kUse(R"(^\s*(?i:use)\s+\[((?:[^\]]|\]\])*)\]\s*;?\s*$)");
      std::string name;
      // USE [name] is answered from the configured databases, but a scripted rule that matches it
      // takes precedence.
      if (!reply && RE2::FullMatch(sql, kUse, &name)) {
        std::string db;
        for (size_t i = 0; i < name.size(); ++i) {
          db += name[i];
          // A closing bracket inside the name is doubled, and its second half is skipped: [a]]b]
          // names the database a]b.
          if (name[i] == ']') ++i;
        }
        if (std::find(options_.databases.begin(), options_.databases.end(), db) !=
            options_.databases.end()) {
          EnvChangeText(o, 1, db, "master");
          Done(o, 0, 0, 0);
        } else {
          Message(o, kError,
                  {.number = 911,
                   .state = 1,
                   .severity = 16,
                   .text = "Database '" + db +
                           "' does not exist. Make sure that the name is entered correctly."});
          Done(o, kDoneError, 0, 0);
        }
      } else {
        if (!reply) {
          std::lock_guard lock(mu_);
          reply = default_reply_;
        }
        if (reply->stall) continue;  // the client's attention is answered
        Reply(o, *reply);
      }
    } else {
      // A batch sent before a successful login ends up here too.
      Message(o, kError, {.number = 50000, .text = "request kind not scripted in the test server"});
      Done(o, kDoneError, 0, 0);
    }
    if (!SendPackets(fd, o.bytes(), packet_size)) break;
  }
  // The descriptor leaves the list before it is closed, both under the lock. Otherwise Stop could
  // shut down an unrelated socket that had been given the same number.
  std::lock_guard lock(mu_);
  client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
  close(fd);
}

}  // namespace nodewarden::testing
