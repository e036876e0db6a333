/*
 * Picks a fixed set of tuning parameters out of a postgresql.conf and pairs each with a
 * description and a category. ReadPostgresConfig loads the file and hands its text to
 * ParsePostgresConfig, which looks up each line's name in kKnownParameters through FindKnown.
 * Matching lines become entries; table names that no line mentions are only logged, so a caller
 * notices them by their absence from the result.
 */
#include "engine/postgres/config_reader.hpp"

#include <array>
#include <string_view>

#include "common/logger.hpp"
#include "engine/postgres/text_scan.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::postgres {
namespace {

struct KnownParameter {
  std::string_view name;
  std::string_view description;
  std::string_view category;
};

// The array size must equal the number of rows. A larger size would add rows with an empty name,
// which a line such as "= 5" would then match.
constexpr std::array<KnownParameter, 17> kKnownParameters = {{
    {"max_connections", "Maximum number of concurrent connections", "Connection"},
    {"shared_buffers", "Shared memory buffer size used by PostgreSQL", "Memory"},
    {"effective_cache_size", "Amount of memory available for disk caching", "Memory"},
    {"maintenance_work_mem", "Memory allocated for maintenance operations", "Memory"},
    {"checkpoint_completion_target", "Target completion time for checkpoint operations", "WAL"},
    {"wal_buffers", "Memory allocated for WAL operations", "WAL"},
    {"default_statistics_target", "Default statistics target for table columns", "Query Planning"},
    {"random_page_cost", "Cost estimate for random disk page access", "Query Planning"},
    {"effective_io_concurrency", "Effective I/O concurrency for disk operations", "Query Planning"},
    {"work_mem", "Memory allocated for query operations", "Memory"},
    {"huge_pages", "Use of huge memory pages", "Memory"},
    {"min_wal_size", "Minimum size of WAL files", "WAL"},
    {"max_wal_size", "Maximum size of WAL files", "WAL"},
    {"max_worker_processes", "Maximum number of background worker processes", "Parallelism"},
    {"max_parallel_workers_per_gather", "Maximum parallel workers per Gather operation",
     "Parallelism"},
    {"max_parallel_workers", "Maximum number of parallel workers", "Parallelism"},
    {"max_parallel_maintenance_workers", "Maximum parallel workers for maintenance operations",
     "Parallelism"},
}};

// The match is exact and case-sensitive. The result points into the table itself, not to a copy,
// and ParsePostgresConfig relies on that to work out the row's index.
const KnownParameter* FindKnown(std::string_view name) {
  for (const auto& p : kKnownParameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

std::vector<PostgresConfigEntry> ParsePostgresConfig(std::string_view text) {
  std::vector<PostgresConfigEntry> entries;
  std::array<bool, kKnownParameters.size()> seen{};
  ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = Trim(line);
    const bool commented = rest.starts_with('#');
    // Just one '#' is removed: "# work_mem = 4MB" is read as a commented-out setting, while "##
    // work_mem = 4MB" keeps a '#' in its name and matches nothing.
    if (commented) rest.remove_prefix(1);
    rest = Trim(rest);
    if (rest.empty()) return;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = Trim(rest.substr(0, eq));
    const KnownParameter* known = FindKnown(name);
    if (known == nullptr) return;
    // Quotes go before the ';', so "'64MB';" keeps its closing quote; a
    // trailing comment stays part of the value.
    std::string_view value = TrimChars(Trim(rest.substr(eq + 1)), "'\"");
    if (value.ends_with(';')) value.remove_suffix(1);
    // Pointer distance from the table's start is the row index, 9 for work_mem. Commented-out
    // lines count as seen too, so they also suppress the warning below.
    seen[known - kKnownParameters.data()] = true;
    // Repeated names are not merged: a commented-out default followed by an active line gives two
    // entries, told apart by the commented flag.
    entries.push_back(PostgresConfigEntry{std::string(name), std::string(value),
                                          std::string(known->description), commented,
                                          std::string(known->category)});
    log::Logf("Konfigürasyon parametresi bulundu: {} = {} (Yorumlanmış: {})", name, value,
              commented);
  });
  // Must follow the full scan, since a parameter may first appear on the last line.
  for (size_t i = 0; i < kKnownParameters.size(); ++i) {
    if (!seen[i]) {
      log::Logf("UYARI: '{}' parametresi config dosyasında bulunamadı", kKnownParameters[i].name);
    }
  }
  return entries;
}

Expected<std::vector<PostgresConfigEntry>> ReadPostgresConfig(platform::Env& env,
                                                              const std::string& config_path) {
  auto text = ReadServerConfigFile(env, config_path);
  if (!text) return Fail(text.error().Wrap("konfigürasyon dosyası okunamadı"));
  return ParsePostgresConfig(*text);
}

}  // namespace nodewarden::engine::postgres
