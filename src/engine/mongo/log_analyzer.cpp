/*
 * Turns a server log into a list of slow entries plus counters, reading the file forward in
 * blocks. AnalyzeMongoLog picks a line limit from the file size, lets LastLinesOffset scan
 * backwards for the starting offset, and then streams lines through ForEachLine into an Analyzer.
 * The Analyzer parses and counts lines, and holds spare entries until one passes the threshold. It
 * serves a single run: Line is called per line, then Done once, which applies the fallbacks and
 * moves the result out. readLastLines shares the same backward scan and forward reader but returns
 * the raw lines.
 */
#include "engine/mongo/log_analyzer.hpp"

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::mongo {
namespace {

constexpr size_t kReadBlockBytes = 1 << 20;
constexpr size_t kBackBlockBytes = 64 << 10;
constexpr uint64_t kLimitAbove100MB = 50000;
constexpr uint64_t kLimitAbove50MB = 20000;
// Bounds both the last valid entries and the first raw lines kept for the fallbacks.
constexpr size_t kFallbackEntries = 20;

using platform::InputFile;

// The text spells out the value of kMaxMongoLogLineBytes, so the two must change together.
Error LineTooLong() { return Error::Io("line longer than 65536 bytes"); }

// Calls fn(line) for each line from `offset` on, at most `max_lines` of
// them, a trailing carriage return removed. Each line is followed in memory
// by JsonLogReader::kPadding readable bytes.
template <typename Fn>
Status ForEachLine(InputFile& file, uint64_t offset, uint64_t max_lines, Fn&& fn) {
  // Room for a full read block behind the longest unfinished line that can be carried over, its
  // line feed, and the padding the JSON reader needs. Because the carried part is at most 65536
  // bytes, the read below always has free space, so a read of 0 bytes can only mean the end of the
  // file.
  const size_t capacity = kReadBlockBytes + kMaxMongoLogLineBytes + 1 + JsonLogReader::kPadding;
  auto buf = std::make_unique_for_overwrite<char[]>(capacity);
  const size_t usable = capacity - JsonLogReader::kPadding;
  size_t have = 0;
  uint64_t lines = 0;
  auto emit = [&](const char* p, size_t n) {
    if (n > 0 && p[n - 1] == '\r') --n;
    ++lines;
    // The view points into the block buffer, which is overwritten by the next round; fn must copy
    // what it wants to keep.
    fn(std::string_view(p, n));
  };
  for (;;) {
    auto got = file.ReadAt(buf.get() + have, usable - have, offset);
    if (!got) return Fail(got.error());
    offset += *got;
    have += *got;
    const char* p = buf.get();
    const char* end = p + have;
    while (lines < max_lines) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) break;
      // The length is checked before the carriage return is removed, so that byte counts too:
      // 65536 bytes before the line feed pass, 65537 fail.
      if (static_cast<size_t>(nl - p) > kMaxMongoLogLineBytes) return Fail(LineTooLong());
      emit(p, static_cast<size_t>(nl - p));
      p = nl + 1;
    }
    if (lines >= max_lines) return {};
    have = static_cast<size_t>(end - p);
    if (have > kMaxMongoLogLineBytes) return Fail(LineTooLong());
    // Moves the unfinished line to the front so that the next read continues it. The regions may
    // overlap, hence memmove.
    std::memmove(buf.get(), p, have);
    if (*got == 0) break;
  }
  // A last line without a line feed is still delivered. The limit cannot be exceeded here, because
  // reaching it returns from inside the loop.
  if (have > 0) emit(buf.get(), have);
  return {};
}

std::string Cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

class Analyzer {
 public:
  Analyzer(bool json, int64_t threshold, int64_t now, int64_t cutoff)
      : json_(json), threshold_(threshold), now_(now), cutoff_(cutoff) {}

  void Line(std::string_view line) {
    ++result_.lines_read;
    // Raw lines are kept before parsing, since they are needed precisely when no line parses.
    if (raw_.size() < kFallbackEntries) raw_.emplace_back(line);
    if (result_.valid_entries <= 3) log_.Logf("Sample log line: {}", Cut(line, 100));
    if (json_ && IsJsonLogLine(line)) {
      JsonLine(line);
    } else {
      // Lines that do not look like JSON take this path even in JSON mode. A line without an entry
      // counts in lines_read but not in valid_entries.
      auto entry = parseLogEntry(line);
      if (entry && *entry) Valid(std::move(**entry));
    }
  }

  MongoLogAnalysis Done() {
    // The batched lines are flushed first so that they precede the fallback messages, which go
    // straight to the log.
    log_.Flush();
    if (threshold_ > 0 && result_.entries.empty()) Fallback();
    return std::move(result_);
  }

 private:
  // Entries that miss the threshold are built only while the fallbacks may
  // still be needed: once one entry qualifies, the response is never empty.
  bool FallbackOpen() const { return threshold_ > 0 && result_.entries.empty(); }
  // The comparison is strict: with a threshold of 100, an entry of 100 ms fails and one of 101 ms
  // passes. A threshold of 0 lets everything through, even 0 ms.
  bool Qualifies(int64_t ms) const { return threshold_ == 0 || ms > threshold_; }

  void JsonLine(std::string_view line) {
    auto fields = reader_.Parse(line);
    if (!fields) return;
    if (fields->message == "Slow query" && fields->duration_millis > 100) {
      log_.Logf("!!!! JSON YAVAŞ SORGU: bileşen={}, süre={} ms, ns={}", fields->component,
                fields->duration_millis, fields->ns);
    }
    // Once a qualifying entry exists, a fast line is counted from its parsed fields alone and the
    // cost of building an entry is saved.
    if (!Qualifies(fields->duration_millis) && !FallbackOpen()) {
      Count(fields->duration_millis, fields->component, fields->message);
      return;
    }
    auto entry = reader_.ToEntry(*fields, now_);
    if (!entry) return;
    Valid(std::move(*entry));
  }

  void Valid(MongoLogEntry entry) {
    const bool qualifies = Qualifies(entry.duration_millis);
    // The entry is copied into both stores because it is not yet known which fallback will apply.
    // last_ slides over the newest 20, while recent_ grows with the number of entries inside the
    // 24 hours.
    if (!qualifies && FallbackOpen()) {
      if (entry.timestamp > cutoff_) recent_.push_back(entry);
      last_.push_back(entry);
      if (last_.size() > kFallbackEntries) last_.pop_front();
    }
    // Must come before the move below, as it reads the entry's texts.
    Count(entry.duration_millis, entry.component, entry.message);
    if (qualifies) {
      result_.entries.push_back(std::move(entry));
      if (!recent_.empty() || !last_.empty()) {
        // The first qualifying entry closes the fallbacks for good, so the spare entries are
        // dropped.
        recent_ = {};
        last_ = {};
      }
    }
  }

  void Count(int64_t ms, std::string_view component, std::string_view message) {
    // Differs from Qualifies at threshold 0: an entry of 0 ms is then returned but not counted as
    // slow.
    if (ms > threshold_) {
      ++result_.slow_queries;
      log_.Logf("!!!! YAVAŞ SORGU #{}: [{}] {} ({} ms)", result_.slow_queries, component,
                Cut(message, 50), ms);
    }
    ++result_.valid_entries;
  }

  void Fallback() {
    log::Logf(
        ">>>>> Log dosyasında {} ms eşiğini aşan sorgu bulunamadı, son 24 saatin kayıtları "
        "ekleniyor",
        threshold_);
    auto& out = result_.entries;
    if (!recent_.empty()) {
      out = std::move(recent_);
      log::Logf(">>>>> Son 24 saate ait {} adet log kaydı eklendi", out.size());
    } else if (!last_.empty()) {
      out.assign(std::make_move_iterator(last_.begin()), std::make_move_iterator(last_.end()));
      log::Logf(">>>>> Son 24 saate ait kayıt bulunamadığı için son {} adet kayıt eklendi",
                out.size());
    } else if (result_.valid_entries == 0) {
      log::Log(">>>>> Geçerli log girişi bulunamadı, ham log satırları ekleniyor");
      for (auto& line : raw_) {
        if (out.size() < 3) log::Logf(">>>>> Örnek ham log satırı #{}: {}", out.size() + 1, line);
        MongoLogEntry e;
        e.timestamp = now_;
        e.severity = "I";
        e.component = "COMMAND";
        e.message = std::move(line);
        out.push_back(std::move(e));
      }
      log::Logf(">>>>> Ham log satırlarından {} adet eklendi", out.size());
    }
  }

  const bool json_;
  const int64_t threshold_;
  const int64_t now_;
  const int64_t cutoff_;
  JsonLogReader reader_;
  log::LineBatch log_;
  MongoLogAnalysis result_;
  std::vector<MongoLogEntry> recent_;
  std::deque<MongoLogEntry> last_;
  std::vector<std::string> raw_;
};

bool ModernVersion(std::string_view v) {
  // The dot belongs to the match: "7.0.4" passes, "70.1" does not. Other versions, and an empty
  // text, leave the decision to the first line.
  return v.starts_with("6.") || v.starts_with("7.") || v.starts_with("8.");
}

// Format by the first line; an empty file, or a first line that cannot be
// read, counts as plain text.
bool FirstLineIsJson(InputFile& file) {
  bool json = false;
  (void)ForEachLine(file, 0, 1, [&](std::string_view line) { json = IsJsonLogLine(line); });
  return json;
}

}  // namespace

// Returns the offset where the last n lines begin, or 0 when the file has fewer. For "a\nb\nc\n"
// and n = 2, size is 6 and end becomes 5; the scan meets line feeds at 3 and 1, and the second
// gives offset 2, the start of "b".
static Expected<uint64_t> LastLinesOffset(InputFile& file, uint64_t size, uint64_t n) {
  if (n == 0) return size;
  // A final line feed ends the last line rather than starting another.
  uint64_t end = size;
  if (end > 0) {
    char last;
    auto got = file.ReadAt(&last, 1, end - 1);
    if (!got) return Fail(got.error());
    if (*got == 1 && last == '\n') --end;
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kBackBlockBytes);
  uint64_t found = 0;
  uint64_t pos = end;
  while (pos > 0) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(kBackBlockBytes, pos));
    pos -= len;
    auto got = file.ReadAt(buf.get(), len, pos);
    if (!got) return Fail(got.error());
    // Blocks lie wholly below the size taken earlier, so a short read means the file was truncated
    // meanwhile.
    if (*got != len) return Fail(Error::Io("file shrank while read"));
    for (size_t i = len; i-- > 0;) {
      if (buf[i] == '\n' && ++found == n) return pos + i + 1;
    }
  }
  return 0;
}

Expected<std::vector<std::string>> readLastLines(platform::Env& env, const std::string& path,
                                                 uint64_t n, const StopSignal* stop) {
  auto opened = OpenLogFile(env, path, stop);
  if (!opened) return Fail(opened.error());
  InputFile& file = **opened;
  auto offset = LastLinesOffset(file, file.size(), n);
  if (!offset) return Fail(offset.error());
  std::vector<std::string> lines;
  // n also caps the forward pass, so lines appended since the size was taken cannot push the
  // result past n.
  auto status = ForEachLine(file, *offset, n, [&](std::string_view l) { lines.emplace_back(l); });
  if (!status) return Fail(status.error());
  return lines;
}

Expected<MongoLogAnalysis> AnalyzeMongoLog(platform::Env& env, const std::string& path,
                                           int64_t threshold_ms, const VersionSource& version,
                                           const StopSignal* stop) {
  log::Log("====== MONGO COLLECTOR: LOG ANALİZİ BAŞLIYOR ======");
  log::Logf("MongoDB log analizi başlatılıyor: Log Dosyası={}, Eşik={} ms", path, threshold_ms);
  const auto started = std::chrono::steady_clock::now();

  auto info = env.Stat(path);
  if (!info && info.error().kind() == Error::Kind::kNotFound) {
    log::Logf("HATA: Log dosyası bulunamadı: {}", path);
    return Fail(Error::NotFound("log dosyası bulunamadı: " + path));
  }
  log::Logf("Dosya varlığı doğrulandı: {}", path);
  if (!info) {
    log::Logf("HATA: Dosya bilgisi alınamadı: {}", info.error());
    return Fail(info.error().Wrap("dosya bilgisi alınamadı"));
  }
  const double mb = static_cast<double>(info->size) / 1024 / 1024;
  log::Logf(">>>>> Log dosyası boyutu: {:.2f} MB", mb);
  uint64_t limit = 0;
  // Both bounds are strict: 120 MB gives 50000 lines, exactly 100 MB gives 20000, and exactly 50
  // MB leaves limit at 0, which means the whole file is read.
  if (mb > 100) {
    limit = kLimitAbove100MB;
    log::Logf(
        ">>>>> Büyük log dosyası tespit edildi ({:.2f} MB > 100 MB). Okuma optimizasyonu "
        "yapılıyor...",
        mb);
    log::Logf(">>>>> En son {} satır analiz edilecek", limit);
  } else if (mb > 50) {
    limit = kLimitAbove50MB;
    log::Logf(">>>>> En son {} satır analiz edilecek", limit);
  }

  log::Log(">>>>> Log analizi başlıyor...");
  log::Logf(">>>>> MongoDB log dosyası analiz ediliyor: {} (Eşik: {} ms)", path, threshold_ms);
  auto opened = OpenLogFile(env, path, stop);
  if (!opened) return Fail(opened.error().Wrap("failed to open log file"));
  InputFile& file = **opened;
  // The size at open: the file may have grown since it was looked up.
  const uint64_t size = file.size();

  bool json = false;
  // An empty std::function would throw when called, so a missing source is treated like an unknown
  // version.
  const std::string server_version = version ? version() : std::string();
  if (ModernVersion(server_version)) {
    log::Logf("Detected modern MongoDB version {}, using JSON log parser", server_version);
    json = true;
  } else {
    json = FirstLineIsJson(file);
    log::Log(json ? "Detected JSON formatted logs" : "Detected legacy formatted logs");
  }

  uint64_t offset = 0;
  uint64_t max_lines = UINT64_MAX;
  if (limit > 0) {
    log::Logf(">>>>> Büyük dosya için sadece son {} satır okunuyor...", limit);
    max_lines = limit;
    if (auto tail = LastLinesOffset(file, size, limit)) {
      offset = *tail;
      log::Logf(">>>>> Son {} satır başarıyla okundu", limit);
    } else {
      log::Logf("HATA: Son satırlar okunurken hata: {}, normal okuma deneniyor", tail.error());
    }
  }

  // The clock is read once, so the cutoff and the stamps of raw-line entries agree. With now at
  // 1700000000 the cutoff is 1699913600, and an entry at exactly that second is not recent.
  const auto now_tp = env.Now();
  const int64_t now = std::chrono::floor<std::chrono::seconds>(now_tp.time_since_epoch()).count();
  const auto cutoff_tp = now_tp - std::chrono::hours(24);
  const int64_t cutoff = now - 24 * 3600;
  log::Logf(">>>>> Son 24 saat için tarih filtresi: {}",
            FormatRFC3339(cutoff_tp, LocalUtcOffset(cutoff_tp)));

  Analyzer analyzer(json, threshold_ms, now, cutoff);
  auto status = ForEachLine(file, offset, max_lines, [&](std::string_view l) { analyzer.Line(l); });
  // Done runs before the status check so that batched log lines are written even when reading
  // failed; the entries gathered so far are then discarded.
  MongoLogAnalysis result = analyzer.Done();
  if (!status) {
    log::Logf("HATA: Log dosyası okuma hatası: {}", status.error());
    return Fail(status.error().Wrap("error reading log file"));
  }
  log::Logf(">>>>> Toplam {} satır okundu", result.lines_read);
  log::Logf(
      ">>>>> MongoDB log analizi istatistikleri: Toplam satır: {}, Geçerli girdiler: {}, Yavaş "
      "sorgular: {}, Döndürülen girdiler: {}",
      result.lines_read, result.valid_entries, result.slow_queries, result.entries.size());
  log::Log(">>>>> Sunucuya gönderilen ilk girişler (maksimum 5):");
  for (size_t i = 0; i < result.entries.size() && i < 5; ++i) {
    const auto& e = result.entries[i];
    const std::chrono::system_clock::time_point t{std::chrono::seconds(e.timestamp)};
    // The first 19 characters keep date and time to the second and leave out the zone.
    log::Logf("  Girdi #{}: {} {} [{}] ({}ms) - {}", i + 1, FormatRFC3339Local(t).substr(0, 19),
              e.severity, e.component, e.duration_millis, Cut(e.message, 80));
  }
  if (result.entries.size() > 5) {
    log::Logf(">>>>> ... ve {} girdi daha", result.entries.size() - 5);
  }
  log::Logf("====== MONGO LOG ANALİZİ TAMAMLANDI (Süre: {}) ======",
            DurationText(std::chrono::steady_clock::now() - started));
  return result;
}

}  // namespace nodewarden::engine::mongo
