#include "engine/postgres/log_analyzer.hpp"

#include <chrono>
#include <cstring>
#include <memory>

#include "common/logger.hpp"
#include "engine/postgres/log_line.hpp"
#include "engine/postgres/text_scan.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::postgres {
namespace {

constexpr size_t kReadBlockBytes = 1 << 20;

// Consecutive lines mostly share their time stamp up to the fraction of the
// second, so the last parse is kept and reused when only the fraction differs.
class TimestampCache {
 public:
  Expected<int64_t> Parse(std::string_view text) {
    text = Trim(text);
    if (!head_.empty() && text.size() > head_.size() + zone_.size() && text.starts_with(head_) &&
        text.ends_with(zone_) &&
        OnlyFractionAndBlanks(
            text.substr(head_.size(), text.size() - head_.size() - zone_.size()))) {
      return value_;
    }
    auto parsed = ParseLogTimestamp(text);
    if (!parsed) return parsed;
    // A parsed text is "date time[.fraction] +zone"; the date has 10 bytes.
    head_ = text.substr(0, text.find_first_of(". ", 11));
    zone_ = text.substr(text.find_last_of("+-"));
    value_ = *parsed;
    return parsed;
  }

 private:
  // (\.\d+)? +
  static bool OnlyFractionAndBlanks(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '.') {
      const size_t digits = ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == digits) return false;
    }
    if (i == s.size() || s[i] != ' ') return false;
    while (i < s.size() && s[i] == ' ') ++i;
    return i == s.size();
  }

  std::string head_;
  std::string zone_;
  int64_t value_ = 0;
};

// The entry being assembled while lines are read. Its texts are written
// straight into the response: the message is the first line's message, and
// continuation lines go to the statement when the message carried one, else
// to the message. Both share one body there: the statement is the tail of the
// first message plus every continuation line, so message = body[0,
// message_len) and query = body[query_start, end).
struct LogBuffer {
  bool in_progress = false;  // the server process id is set
  int64_t timestamp = 0;
  size_t message_len = 0;
  size_t query_start = 0;
  size_t query_lines = 0;
  int64_t duration = 0;
  bool is_statement = false;
  bool is_multi_line = false;

  void Reset() { *this = LogBuffer{}; }
};

class Analyzer {
 public:
  Analyzer(int64_t threshold_ms, int64_t cutoff) : threshold_ms_(threshold_ms), cutoff_(cutoff) {}

  Status Line(std::string_view line) {
    ++total_lines_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cheap pre-check: a prefixed line starts with its date.
    if (!line.empty() && IsDateChar(line.front())) {
      if (auto parts = MatchLogLine(line)) {
        if (buffer_.in_progress) Finish();
        if (!parseLogLine(*parts)) log_.Logf("Yeni log satırı ayrıştırılamadı: {}", line);
        return {};
      }
    }
    if (!buffer_.in_progress) return {};
    std::string_view text = Trim(line);
    if (text.empty()) return {};
    if (out_.OpenBody().size() + 1 + text.size() > PostgresLogAnalyzeResponse::kMaxBody) {
      return Fail(Error::Invalid("an entry is longer than 4 GiB"));
    }
    out_.Extend(text);
    if (buffer_.is_statement) {
      ++buffer_.query_lines;
      buffer_.is_multi_line = true;
      if (EndsStatement(text)) {
        log_.Logf("Çok satırlı sorgu tamamlandı ({} satır)", buffer_.query_lines);
        ++multi_line_queries_;
      }
    }
    return {};
  }

  // Finishes the entry still open at the end of the file.
  PostgresLogAnalyzeResponse Done() {
    if (buffer_.in_progress) Finish();
    log_.Logf(
        "PostgreSQL log analizi tamamlandı: Toplam satır={}, Geçerli girdiler={}, Yavaş "
        "sorgular={}, Çok satırlı sorgular={}",
        total_lines_, valid_entries_, slow_queries_, multi_line_queries_);
    log_.Flush();
    return std::move(out_);
  }

 private:
  static bool IsDateChar(char c) { return (c >= '0' && c <= '9') || c == '-'; }

  bool parseLogLine(const LogLineParts& parts) {
    auto timestamp = timestamps_.Parse(parts.timestamp);
    if (!timestamp) {
      log_.Logf("Timestamp ayrıştırma hatası ({}): {}", ExpandLogZone(parts.timestamp),
                timestamp.error());
      return false;
    }
    LogBuffer& b = buffer_;
    b.in_progress = true;
    b.timestamp = *timestamp;
    std::string_view message = Trim(parts.message);
    b.message_len = message.size();

    constexpr std::string_view kStatement = "statement:";
    if (size_t at = FindKey(message, kStatement); at != std::string_view::npos) {
      std::string_view query = Trim(message.substr(at + kStatement.size()));
      b.query_start = static_cast<size_t>(query.data() - message.data());
      b.query_lines = 1;
      b.is_statement = true;
      if (StartsStatement(query) && !EndsStatement(query)) b.is_multi_line = true;
    }
    if (auto number = FindDuration(message)) {
      if (auto ms = ParseDurationMs(*number)) {
        b.duration = *ms;
        log_.Logf("Duration bulundu: {} ms", b.duration);
      }
    }
    ConnectionFields conn;
    if (auto found = FindConnection(message)) conn = *found;
    out_.Open(parts.level, parts.process_id, conn.user, conn.database, message);
    return true;
  }

  void Finish() {
    LogBuffer& b = buffer_;
    const std::string_view body = out_.OpenBody();
    const std::string_view message = b.is_statement ? body.substr(0, b.message_len) : body;
    const std::string_view query = b.is_statement ? body.substr(b.query_start) : std::string_view();
    if (b.is_multi_line) {
      std::string_view last = query.substr(query.rfind('\n') + 1);
      if (!EndsStatement(last)) log_.Logf("Eksik sonlandırılmış çok satırlı sorgu: {}", query);
    }
    ++valid_entries_;
    processEntry(message, query);
    out_.Close(b.timestamp, b.duration, message.size(),
               b.is_statement ? b.query_start : PostgresLogAnalyzeResponse::kNoQuery);
    b.Reset();
  }

  void processEntry(std::string_view message, std::string_view query) {
    if (buffer_.timestamp >= cutoff_) log_.Logf("Son 24 saat logu bulundu: {}", message);
    if (buffer_.duration > 0 && buffer_.duration >= threshold_ms_) {
      ++slow_queries_;
      log_.Logf("Yavaş sorgu bulundu ({} ms): {}", buffer_.duration, query);
    }
  }

  const int64_t threshold_ms_;
  const int64_t cutoff_;
  // A large file logs about one line per entry; they go out in blocks.
  log::LineBatch log_;
  LogBuffer buffer_;
  TimestampCache timestamps_;
  PostgresLogAnalyzeResponse out_;
  uint64_t total_lines_ = 0;
  uint64_t valid_entries_ = 0;
  uint64_t slow_queries_ = 0;
  uint64_t multi_line_queries_ = 0;
};

Error ReadError(std::string what) {
  return Error::Io(std::move(what)).Wrap("log dosyası okuma hatası");
}

}  // namespace

Expected<PostgresLogAnalyzeResponse> AnalyzePostgresLog(platform::Env& env,
                                                        const std::string& log_file_path,
                                                        int64_t slow_query_threshold_ms,
                                                        const StopSignal* stop) {
  // Streamed in large blocks and never held whole.
  auto file = OpenLogFile(env, log_file_path, stop);
  if (!file) return Fail(file.error().Wrap("log dosyası açılamadı"));

  using std::chrono::floor;
  using std::chrono::seconds;
  const int64_t cutoff =
      floor<seconds>((env.Now() - std::chrono::hours(24)).time_since_epoch()).count();
  log::Logf("PostgreSQL log analizi başlıyor: {} (Eşik: {} ms)", log_file_path,
            slow_query_threshold_ms);

  Analyzer analyzer(slow_query_threshold_ms, cutoff);
  // Room for one block read plus a partial line carried over from the last.
  const size_t capacity = kReadBlockBytes + kMaxLogLineBytes;
  auto buf = std::make_unique_for_overwrite<char[]>(capacity);
  size_t have = 0;
  for (;;) {
    auto got = (*file)->Read(buf.get() + have, capacity - have);
    if (!got) return Fail(got.error().Wrap("log dosyası okuma hatası"));
    const size_t n = *got;
    if (n == 0) break;
    have += n;
    const char* p = buf.get();
    const char* end = p + have;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
      if (static_cast<size_t>(nl - p) + 1 > kMaxLogLineBytes)
        return Fail(ReadError("line too long"));
      if (auto st = analyzer.Line(std::string_view(p, nl - p)); !st) {
        return Fail(st.error().Wrap("log dosyası okuma hatası"));
      }
      p = nl + 1;
    }
    have = static_cast<size_t>(end - p);
    if (have >= kMaxLogLineBytes) return Fail(ReadError("line too long"));
    std::memmove(buf.get(), p, have);
  }
  if (have > 0) {
    if (auto st = analyzer.Line(std::string_view(buf.get(), have)); !st) {
      return Fail(st.error().Wrap("log dosyası okuma hatası"));
    }
  }
  return analyzer.Done();
}

}  // namespace nodewarden::engine::postgres
