/*
 * Stores log entries compactly: an entry's texts lie end to end in a large block, and a 40-byte
 * record in a separate chunked index holds their lengths and address. An entry is built by Open,
 * any number of Extend calls and then Close, one entry at a time, or by Append in one step. View
 * walks the lengths to cut the texts apart again. Blocks owns the memory and frees it only as a
 * whole, so views of closed entries last as long as it does.
 */
#include "engine/postgres/log_records.hpp"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nodewarden::engine::postgres {
namespace {

constexpr size_t kFirstTextBlock = size_t{64} << 10;
constexpr size_t kMaxTextBlock = size_t{4} << 20;
constexpr size_t kFirstIndexChunk = 1024;  // entries
// Up to 256 Ki entries a chunk: 10 MiB, a whole number of huge pages.
constexpr size_t kIndexDoublings = 8;
constexpr size_t kMaxIndexChunk = kFirstIndexChunk << kIndexDoublings;
// Entries held by the chunks that grow, before the fixed-size ones.
constexpr size_t kGrowingEntries = kMaxIndexChunk * 2 - kFirstIndexChunk;
constexpr size_t kHugePage = size_t{2} << 20;

// Chunk sizes double from 1024 entries to 262144 at chunk 8 and stay there; chunks 0 to 8 together
// hold 523264. At and NewPacked both rely on this sequence.
size_t IndexChunkEntries(size_t chunk) {
  return kFirstIndexChunk << std::min(chunk, kIndexDoublings);
}

}  // namespace

// Fresh memory straight from the kernel. Large blocks are aligned to 2 MiB
// and asked to be backed by huge pages: a large log fills hundreds of
// megabytes, and faulting them in 4 KiB pages costs more than parsing them.
class PostgresLogAnalyzeResponse::Blocks {
 public:
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    for (const Block& b : blocks_) Release(b);
  }

  char* Take(size_t n) {
    Block b{};
#if defined(__linux__)
    if (n >= kHugePage) {
      const size_t size = (n + kHugePage - 1) / kHugePage * kHugePage;
      // One extra huge page leaves room to align: for a request of 3 MiB, 6 MiB are mapped and 4
      // MiB kept, and the unaligned head and the tail go back to the kernel.
      const size_t mapped = size + kHugePage;
      void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        auto addr = reinterpret_cast<uintptr_t>(p);
        uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned > addr) ::munmap(p, aligned - addr);
        const size_t tail = addr + mapped - (aligned + size);
        if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
        ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        b = Block{reinterpret_cast<char*>(aligned), size, true};
      }
    }
#endif
    // Small requests end here, as do large ones where mmap failed or is not used.
    if (b.data == nullptr) b = Block{new char[n], n, false};
    blocks_.push_back(b);
    bytes_ += b.size;
    return b.data;
  }

  size_t bytes() const { return bytes_; }

 private:
  struct Block {
    char* data;
    size_t size;
    // Mapped memory has to go back through munmap and the rest through delete[], so the block
    // remembers its origin.
    bool mapped;
  };

  static void Release(const Block& b) {
#if defined(__linux__)
    if (b.mapped) {
      ::munmap(b.data, b.size);
      return;
    }
#endif
    delete[] b.data;
  }

  std::vector<Block> blocks_;
  size_t bytes_ = 0;
};

PostgresLogEntry PostgresLogEntryView::ToEntry() const {
  PostgresLogEntry e;
  e.timestamp = timestamp;
  e.log_level = log_level;
  e.user_name = user_name;
  e.database = database;
  e.process_id = process_id;
  e.message = message;
  e.internal_query = internal_query;
  e.duration_ms = duration_ms;
  return e;
}

PostgresLogAnalyzeResponse::PostgresLogAnalyzeResponse() = default;
// Defined here rather than in the header because destroying blocks_ needs the complete Blocks.
PostgresLogAnalyzeResponse::~PostgresLogAnalyzeResponse() = default;
PostgresLogAnalyzeResponse::PostgresLogAnalyzeResponse(
    PostgresLogAnalyzeResponse&& other) noexcept {
  *this = std::move(other);
}
PostgresLogAnalyzeResponse& PostgresLogAnalyzeResponse::operator=(
    PostgresLogAnalyzeResponse&& other) noexcept {
  // Swapping hands the old contents to other, which frees them when it is destroyed. Stored
  // pointers stay valid because the blocks themselves do not move.
  std::swap(blocks_, other.blocks_);
  std::swap(free_, other.free_);
  std::swap(free_left_, other.free_left_);
  std::swap(index_chunks_, other.index_chunks_);
  std::swap(size_, other.size_);
  std::swap(chunk_left_, other.chunk_left_);
  std::swap(open_, other.open_);
  std::swap(open_size_, other.open_size_);
  std::swap(open_head_, other.open_head_);
  std::swap(open_lens_, other.open_lens_);
  return *this;
}

const PostgresLogAnalyzeResponse::Packed& PostgresLogAnalyzeResponse::At(size_t i) const {
  // Past the growing chunks a plain division finds the place: entry 523264 is slot 0 of chunk 9.
  // Below that the loop subtracts chunk by chunk: 3500 becomes 2476, then 428 in chunk 2. The
  // index must be below size(); it is not checked.
  if (i >= kGrowingEntries) {
    const size_t k = i - kGrowingEntries;
    return index_chunks_[kIndexDoublings + 1 + k / kMaxIndexChunk][k % kMaxIndexChunk];
  }
  size_t chunk = 0;
  while (i >= IndexChunkEntries(chunk)) i -= IndexChunkEntries(chunk++);
  return index_chunks_[chunk][i];
}

PostgresLogAnalyzeResponse::Packed& PostgresLogAnalyzeResponse::NewPacked() {
  static_assert(sizeof(Packed) == 40 && (kMaxIndexChunk * sizeof(Packed)) % kHugePage == 0);
  if (chunk_left_ == 0) {
    chunk_left_ = IndexChunkEntries(index_chunks_.size());
    index_chunks_.push_back(reinterpret_cast<Packed*>(Take(chunk_left_ * sizeof(Packed))));
  }
  Packed* chunk = index_chunks_.back();
  // The post-decrement uses the count before this entry: a fresh chunk with 1024 of 1024 left
  // gives slot 0.
  const size_t used = IndexChunkEntries(index_chunks_.size() - 1) - chunk_left_--;
  ++size_;
  // The record is constructed in raw memory and no destructor is run for it, so Packed must stay
  // trivially destructible.
  return *new (chunk + used) Packed{};
}

PostgresLogEntryView PostgresLogAnalyzeResponse::View(size_t i) const {
  const Packed& p = At(i);
  PostgresLogEntryView v;
  v.timestamp = p.timestamp;
  v.duration_ms = p.duration_ms;
  const char* at = p.block;
  // The calls below must follow the order in which Open lays the parts down; the lengths are all
  // that separates them.
  auto take = [&at](size_t n) {
    std::string_view s(at, n);
    at += n;
    return s;
  };
  v.log_level = take(p.level_len);
  v.process_id = take(p.pid_len);
  v.user_name = take(p.user_len);
  v.database = take(p.db_len);
  std::string_view body(at, p.body_len);
  if (p.query_start == kPackedNoQuery) {
    v.message = body;
  } else {
    // Bytes between message_len and query_start belong to neither text: with 3 and 4, a line feed
    // joining "abc" and "SELECT 1" is dropped.
    v.message = body.substr(0, p.message_len);
    v.internal_query = body.substr(p.query_start);
  }
  return v;
}

std::vector<PostgresLogEntry> PostgresLogAnalyzeResponse::Entries() const {
  std::vector<PostgresLogEntry> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(Entry(i));
  return out;
}

char* PostgresLogAnalyzeResponse::Take(size_t n) {
  if (!blocks_) blocks_ = std::make_unique<Blocks>();
  return blocks_->Take(n);
}

// Text blocks grow with the response, from small to a few huge pages.
size_t PostgresLogAnalyzeResponse::NextTextBlock() const {
  // With nothing held yet this gives 64 KiB; once that block and the first index chunk of 40960
  // bytes exist, it gives 106496, and so on up to 4 MiB.
  return std::min(kMaxTextBlock, std::max(kFirstTextBlock, MemoryBytes()));
}

char* PostgresLogAnalyzeResponse::Reserve(size_t n) {
  if (n > free_left_) {
    // The tail of the previous block is given up; an oversized text gets a
    // block of its own.
    const size_t size = std::max(n, NextTextBlock());
    free_ = Take(size);
    free_left_ = size;
  }
  char* out = free_;
  free_ += n;
  free_left_ -= n;
  return out;
}

void PostgresLogAnalyzeResponse::Open(std::string_view log_level, std::string_view process_id,
                                      std::string_view user_name, std::string_view database,
                                      std::string_view message) {
  const std::string_view parts[] = {log_level, process_id, user_name, database, message};
  size_t total = 0;
  for (std::string_view s : parts) total += s.size();
  // The open text must remain the last thing in its block, since Extend writes at free_. Opening
  // or appending another entry before Close would lose this one.
  open_ = Reserve(total);
  char* at = open_;
  for (std::string_view s : parts) {
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  // These lengths have 16 bits, so callers must keep the four texts below 65536 bytes; the body
  // length is derived from open_size_ and open_head_ in Close.
  for (int k = 0; k < 4; ++k) open_lens_[k] = static_cast<uint16_t>(parts[k].size());
  open_size_ = total;
  open_head_ = total - message.size();
}

void PostgresLogAnalyzeResponse::Extend(std::string_view text) {
  const size_t need = 1 + text.size();
  if (need > free_left_) {
    // Move the open entry to a fresh block with room to grow; a statement of
    // many lines doubles its room each time.
    const size_t size = std::max(NextTextBlock(), 2 * (open_size_ + need));
    // The old copy stays unused in its block until the response is destroyed; blocks are not freed
    // singly.
    char* moved = Take(size);
    if (open_size_ > 0) std::memcpy(moved, open_, open_size_);
    open_ = moved;
    free_ = moved + open_size_;
    free_left_ = size - open_size_;
  }
  free_[0] = '\n';
  if (!text.empty()) std::memcpy(free_ + 1, text.data(), text.size());
  free_ += need;
  free_left_ -= need;
  open_size_ += need;
}

void PostgresLogAnalyzeResponse::Close(int64_t timestamp, int64_t duration_ms, size_t message_len,
                                       size_t query_start) {
  Packed& p = NewPacked();
  p.timestamp = timestamp;
  p.duration_ms = duration_ms;
  p.block = open_;
  p.body_len = static_cast<uint32_t>(open_size_ - open_head_);
  if (query_start == kNoQuery) {
    // Without a query the whole body is the message, so its length, which may not fit in 16 bits,
    // is not stored separately.
    p.message_len = 0;
    p.query_start = kPackedNoQuery;
  } else {
    p.message_len = static_cast<uint16_t>(message_len);
    p.query_start = static_cast<uint16_t>(query_start);
  }
  p.level_len = open_lens_[0];
  p.pid_len = open_lens_[1];
  p.user_len = open_lens_[2];
  p.db_len = open_lens_[3];
  open_ = nullptr;
  open_size_ = open_head_ = 0;
}

void PostgresLogAnalyzeResponse::Append(int64_t timestamp, int64_t duration_ms,
                                        std::string_view log_level, std::string_view process_id,
                                        std::string_view user_name, std::string_view database,
                                        std::string_view body, size_t message_len,
                                        size_t query_start) {
  Open(log_level, process_id, user_name, database, body);
  Close(timestamp, duration_ms, message_len, query_start);
}

bool PostgresLogAnalyzeResponse::Append(const PostgresLogEntry& e) {
  for (const std::string* s : {&e.log_level, &e.process_id, &e.user_name, &e.database}) {
    if (s->size() > kMaxShortText) return false;
  }
  const bool has_query = !e.internal_query.empty();
  // With a query the message length has to fit its 16-bit field; without one only kMaxBody limits
  // it. The checks precede any storing, so false leaves the response unchanged.
  if (has_query && e.message.size() > kMaxShortText) return false;
  if (e.message.size() + e.internal_query.size() > kMaxBody) return false;
  std::string body = e.message + e.internal_query;
  Append(e.timestamp, e.duration_ms, e.log_level, e.process_id, e.user_name, e.database, body,
         e.message.size(), has_query ? e.message.size() : kNoQuery);
  return true;
}

size_t PostgresLogAnalyzeResponse::MemoryBytes() const { return blocks_ ? blocks_->bytes() : 0; }

}  // namespace nodewarden::engine::postgres
