/*
 * Promotes a standby to primary and reports the outcome as a job answer. The command handler turns
 * the query into a request for PromotePostgresToMaster, which settles the data directory, checks
 * that the server is reachable and in recovery, then tries a trigger file and, if that did not
 * work, pg_ctl promote. Polling follows each method, and the role is asked once more before
 * success is reported. A stop signal takes effect during the waits between polls. The text parsers
 * at the end find the directory in a configuration file, a process list or the command itself.
 */
#include "engine/postgres/promotion.hpp"

#ifndef _WIN32
#include <pwd.h>
#endif

#include <cerrno>
#include <exception>
#include <vector>

#include "common/logger.hpp"
#include "common/wire.hpp"
#include "engine/postgres/config_file.hpp"
#include "engine/postgres/probe.hpp"
#include "engine/postgres/text_scan.hpp"
#include "engine/shared/outside_file.hpp"

namespace nodewarden::engine::postgres {
namespace {

// Status polls after each promotion method before it counts as failed.
constexpr int kPromotePolls = 12;
constexpr const char* kDefaultDataDirectory = "/var/lib/postgresql/data";
// The trigger file is only looked at and then removed by the server; nobody
// writes to it, so the usual 0644 is enough.
constexpr uint32_t kTriggerFileMode = 0644;
constexpr const char* kTriggerFileName = "promote.trigger";

// GetNodeStatus answers MASTER, SLAVE or Unknown, so a server that cannot be asked for a moment
// counts as not yet promoted and polling goes on.
bool IsPrimaryStatus(const std::string& status) {
  return status == "MASTER" || status == "PRIMARY";
}

bool Exists(platform::Env& env, const std::string& path) { return env.Stat(path).has_value(); }

// Logs and builds the answer for an early end of the job. The prefix changes the log line only: a
// refusal logged as a warning still has status FAILED.
wire::PostgresPromoteMasterResponse Failed(const std::string& job_id, const std::string& error,
                                           const std::string& result = {},
                                           const char* log_prefix = "HATA: ") {
  log::Logf("{}{}", log_prefix, error);
  wire::PostgresPromoteMasterResponse response;
  response.set_job_id(job_id);
  response.set_status(wire::JOB_STATUS_FAILED);
  response.set_error_message(error);
  response.set_result(result);
  return response;
}

// The configuration file first, then the running server's command line, then
// the usual default.
std::string FindDataDirectory(platform::Env& env, const Timings& timings) {
  // Names declared in this chain stay in scope in its later branches, which is why config and text
  // can be used further down. A file that was read but names no directory falls through to ps
  // without a log line.
  if (auto config = FindPostgresConfigFile(env); !config) {
    log::Logf("Konfigürasyon dosyası bulunamadı: {}", config.error());
  } else if (auto text = ReadServerConfigFile(env, *config); !text) {
    log::Logf("Konfigürasyon dosyası okunamadı: {}", text.error());
  } else if (auto dir = PromoteDataDirectoryFromConfig(*text)) {
    log::Logf("Konfigürasyondan data directory bulundu: {}", *dir);
    return *dir;
  }

  platform::RunOptions options;
  options.timeout = timings.program_timeout;
  auto ps = env.Run({"ps", "aux"}, options);
  if (!ps) {
    log::Logf("ps komutu çalıştırılamadı: {}", ps.error());
  } else if (ps->exit_code != 0) {
    log::Logf("ps komutu çalıştırılamadı: exit status {}", ps->exit_code);
  } else if (auto dir = DataDirectoryFromProcessList(ps->output)) {
    log::Logf("Data directory process çıktısından bulundu: {}", *dir);
    return *dir;
  }

  log::Logf("Data directory bulunamadı, varsayılan değer kullanılıyor: {}", kDefaultDataDirectory);
  return kDefaultDataDirectory;
}

// The data directory belongs to the database's user, who may have put a link
// or anything else at the trigger's name: the file is made afresh in the
// directory, never through a link. A regular file left by an earlier
// promotion is replaced; anything else there is left alone and fails.
Status CreateTriggerFile(platform::Env& env, const std::string& dir) {
  if (auto removed = env.RemoveFileIn(dir, kTriggerFileName, /*own_only=*/false);
      !removed && !removed.error().Is(Error::Kind::kNotFound)) {
    return removed;
  }
  return env.CreateFileIn(dir, kTriggerFileName, "", kTriggerFileMode);
}

// kNotPromoted lets the caller go on to pg_ctl, while kStopped must end the job, so the two are
// kept apart.
enum class TriggerOutcome { kPromoted, kNotPromoted, kStopped };

// Method 1: a trigger file, for a standby that has a signal file. Promoted
// when the node left recovery within the polls.
TriggerOutcome PromoteByTriggerFile(platform::Env& env, const config::AgentConfig& cfg,
                                    const Timings& timings, const std::string& dir,
                                    const StopSignal* stop) {
  const std::string standby_signal = JoinPath(dir, "standby.signal");
  const std::string recovery_signal = JoinPath(dir, "recovery.signal");
  // Either file marks a server started in recovery. Without one no trigger file is written and
  // pg_ctl gets its turn at once, with no polling time spent.
  if (Exists(env, standby_signal)) {
    log::Logf("standby.signal dosyası bulundu: {}", standby_signal);
  } else if (Exists(env, recovery_signal)) {
    log::Logf("recovery.signal dosyası bulundu: {}", recovery_signal);
  } else {
    log::Log("Standby sinyal dosyaları bulunamadı, alternatif metot deneyeceğiz");
    return TriggerOutcome::kNotPromoted;
  }

  if (auto written = CreateTriggerFile(env, dir); !written) {
    log::Logf("Promotion trigger dosyası oluşturulamadı: {}, alternatif metot deneyeceğiz",
              written.error());
    return TriggerOutcome::kNotPromoted;
  }

  // Sleeps before looking, to give the server time to notice the file. failed counts the looks
  // that still found a standby: with kPromotePolls at 12 there are at most 12 looks, and a 13th
  // sleep passes before giving up.
  for (int failed = 0;;) {
    if (!env.SleepFor(timings.postgres_promote_poll_interval, stop))
      return TriggerOutcome::kStopped;
    if (failed >= kPromotePolls) return TriggerOutcome::kNotPromoted;
    // The server removes its signal files when it leaves recovery, so their absence ends the wait
    // without a login. While one remains, the role is asked over a fresh connection.
    if (!Exists(env, standby_signal) && !Exists(env, recovery_signal)) {
      log::Log("Standby sinyal dosyaları kaldırılmış, promotion başarılı!");
      return TriggerOutcome::kPromoted;
    }
    const std::string status = GetNodeStatus(cfg);
    if (IsPrimaryStatus(status)) {
      log::Logf("Node durumu artık {}, promotion başarılı!", status);
      return TriggerOutcome::kPromoted;
    }
    ++failed;
    log::Logf("Promotion hala tamamlanmadı, 5 saniye daha bekleniyor... ({}/{})", failed,
              kPromotePolls);
  }
}

#ifndef _WIN32
// getpwuid_r returns its error code instead of setting errno. ERANGE means the buffer is too
// small, so it doubles, from 16384 to 32768 and on. Success with a null found means there is no
// such user. pw_name points into buf, so it is copied before buf is freed.
Expected<std::string> UserNameOf(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0)
    return Fail(Error::Io(fmt::format("kullanıcı {} aranamadı: {}", uid, ErrnoText(rc))));
  if (found == nullptr) return Fail(Error::NotFound(fmt::format("{} numaralı kullanıcı yok", uid)));
  return std::string(pw.pw_name);
}
#endif

// pg_ctl refuses to run as root; a root agent (the usual service set-up)
// runs it as the owner of the data directory, which is the server's user.
void RunAsDataDirectoryOwner(platform::Env& env, const std::string& dir,
                             platform::RunOptions& options) {
#ifndef _WIN32
  if (!env.IsPrivileged()) return;
  auto info = env.Stat(dir);
  Expected<std::string> owner = info ? UserNameOf(info->uid) : Fail(info.error());
  if (!owner) {
    log::Logf("Data directory sahibi belirlenemedi, pg_ctl agent kullanıcısıyla çalışacak: {}",
              owner.error());
    // Not fatal: pg_ctl still runs, and if it refuses, its output goes into the job's error.
    return;
  }
  options.run_as_user = *owner;
  // The agent's own working directory may be closed to that user.
  options.working_dir = dir;
  log::Logf("pg_ctl data directory sahibi olarak çalıştırılıyor: {}", *owner);
#else
  (void)env;
  (void)dir;
  (void)options;
#endif
}

}  // namespace

wire::PostgresPromoteMasterResponse PromotePostgresToMaster(
    platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
    const wire::PostgresPromoteMasterRequest& request, const StopSignal* stop) {
  const std::string& job_id = request.job_id();
  // The agent is shutting down: the job stops where it is.
  auto stopped = [&] {
    return Failed(job_id, "PostgreSQL promotion durduruldu: agent kapatılıyor");
  };
  log::Logf(
      "PostgreSQL Master Promotion işlemi başlatılıyor. JobID: {}, AgentID: {}, Hostname: {}, "
      "DataDirectory: {}",
      job_id, request.agent_id(), request.node_hostname(), request.data_directory());

  std::string dir = request.data_directory();
  if (dir.empty()) dir = FindDataDirectory(env, timings);

  // Only a missing directory stops the job; other stat errors let it try.
  if (auto info = env.Stat(dir); !info && info.error().Is(Error::Kind::kNotFound)) {
    return Failed(job_id, fmt::format("Data directory bulunamadı: {}", dir));
  }
  // Checked before the role, because an unreachable server would read as Unknown there and get the
  // message meant for a node that is already primary.
  if (GetPGServiceStatus(env, cfg, timings) != kRunning) {
    return Failed(job_id, "PostgreSQL servisi çalışmıyor, promotion yapılamaz");
  }
  if (const std::string status = GetNodeStatus(cfg); status != "SLAVE" && status != "STANDBY") {
    return Failed(
        job_id,
        fmt::format("Bu node zaten master/primary durumunda ({}), promotion gerekmez", status),
        fmt::format("Node zaten primary/master durumunda ({})", status), "UYARI: ");
  }

  const TriggerOutcome by_trigger = PromoteByTriggerFile(env, cfg, timings, dir, stop);
  if (by_trigger == TriggerOutcome::kStopped) return stopped();
  bool promoted = by_trigger == TriggerOutcome::kPromoted;
  if (!promoted) {
    log::Logf("pg_ctl promote deneniyor, PostgreSQL versiyonu: {}", GetPGVersion(cfg));
    platform::RunOptions options;
    options.timeout = timings.postgres_promote_program_timeout;
    // pg_ctl writes its errors to stderr; merged, they reach run->output and so the failure
    // message.
    options.merge_stderr = true;
    RunAsDataDirectoryOwner(env, dir, options);
    auto run = env.Run({"pg_ctl", "promote", "-D", dir}, options);
    if (!run || run->exit_code != 0) {
      const std::string cause =
          run ? fmt::format("exit status {}", run->exit_code) : run.error().message();
      return Failed(job_id, fmt::format("pg_ctl promote komutu başarısız: {} - Çıktı: {}", cause,
                                        run ? run->output : std::string()));
    }
    log::Logf("pg_ctl promote komutu çıktısı: {}", run->output);

    // Unlike the trigger loop, this one looks before it sleeps, since pg_ctl may have waited for
    // the promotion itself. A node that stays a standby costs 12 looks and 12 sleeps, the last
    // sleep with no look after it in the loop.
    for (int failed = 0; failed < kPromotePolls; ++failed) {
      const std::string status = GetNodeStatus(cfg);
      if (IsPrimaryStatus(status)) {
        promoted = true;
        break;
      }
      log::Logf("Promotion sonrası node durumu hala {}, 5 saniye daha bekleniyor... ({}/{})",
                status, failed + 1, kPromotePolls);
      if (!env.SleepFor(timings.postgres_promote_poll_interval, stop)) return stopped();
    }
  }

  if (!promoted) {
    return Failed(job_id,
                  "PostgreSQL promotion zaman aşımına uğradı, node hala master'a yükseltilemedi");
  }
  // Asked again because the trigger method may have ended on missing signal files alone. If the
  // role now reads SLAVE or Unknown, the job fails here; otherwise the same value goes into the
  // success text.
  const std::string status = GetNodeStatus(cfg);
  if (!IsPrimaryStatus(status)) {
    return Failed(job_id, fmt::format("PostgreSQL promotion başarısız, son durum: {}", status));
  }
  wire::PostgresPromoteMasterResponse response;
  response.set_job_id(job_id);
  response.set_status(wire::JOB_STATUS_COMPLETED);
  response.set_result(
      fmt::format("PostgreSQL node başarıyla master'a yükseltildi, yeni durum: {}", status));
  log::Log(response.result());
  return response;
}

// For example, "data_directory = '/srv/pg' # main" loses its comment, then the part after the
// equals sign loses its blanks and quotes, leaving /srv/pg. A commented-out line becomes empty at
// the cut and is passed over. An empty value gives nullopt, which sends FindDataDirectory on to
// the process list.
std::optional<std::string> PromoteDataDirectoryFromConfig(std::string_view config_text) {
  std::optional<std::string> found;
  bool decided = false;
  ForEachLine(config_text, [&](std::string_view line) {
    if (decided) return;
    line = Trim(line);
    line = line.substr(0, line.find('#'));
    if (!line.starts_with("data_directory")) return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    // The first line with a value decides, even when the value is empty.
    decided = true;
    // Blanks go before quotes: the space left in front of a removed comment would otherwise shield
    // the closing quote from TrimChars.
    std::string_view value = TrimChars(Trim(line.substr(eq + 1)), "'\"");
    if (!value.empty()) found = std::string(value);
  });
  return found;
}

// The first line that mentions the server and has a usable -D wins. "postgres -D /srv/pg -c
// port=5433" splits into -D and /srv/pg, and the second word is the answer; in "postgres
// -D/srv/pg" the answer is the flag's word without its first two characters. A line that ends
// right after -D yields nothing, and the search goes on.
std::optional<std::string> DataDirectoryFromProcessList(std::string_view ps_output) {
  std::optional<std::string> found;
  ForEachLine(ps_output, [&](std::string_view line) {
    if (found) return;
    if (line.find("postgres") == std::string_view::npos &&
        line.find("postmaster") == std::string_view::npos) {
      return;
    }
    const size_t flag = line.find("-D");
    if (flag == std::string_view::npos) return;
    std::vector<std::string_view> words;
    std::string_view rest = line.substr(flag);
    while (!(rest = Trim(rest)).empty()) {
      size_t end = 0;
      while (end < rest.size() && !IsBlank(rest[end])) ++end;
      words.push_back(rest.substr(0, end));
      if (words.size() == 2) break;
      rest.remove_prefix(end);
    }
    if (words.empty()) return;
    // "-D/dir" names the directory in the flag's own word.
    if (words[0].size() > 2) {
      found = std::string(words[0].substr(2));
    } else if (words.size() == 2) {
      found = std::string(words[1]);
    }
  });
  return found;
}

// Takes everything between the first -D and the next one, so blanks inside a path survive: "pg_ctl
// promote -D /srv/my data" gives "/srv/my data". An empty result makes the job look for the
// directory itself.
std::string DataDirectoryFromPromoteCommand(std::string_view command) {
  const size_t first = command.find("-D");
  if (first == std::string_view::npos) return {};
  std::string_view piece = command.substr(first + 2);
  piece = piece.substr(0, piece.find("-D"));
  return std::string(Trim(piece));
}

// timings is captured by value because the handler outlives this call. The query's id doubles as
// the job id, and both the normal path and the catch block answer under it.
reporter::CommandHandler PostgresPromoteHandler(Timings timings) {
  return [timings](reporter::CommandContext& ctx) {
    const std::string& command = ctx.query.command();
    const std::string& id = ctx.query.query_id();
    log::Logf("PostgreSQL master promotion komutu tespit edildi: {}", command);

    wire::PostgresPromoteMasterRequest request;
    request.set_job_id(id);
    request.set_agent_id(reporter::AgentIdentifier(ctx.env));
    auto host = ctx.env.HostName();
    request.set_node_hostname(host ? *host : std::string());
    request.set_data_directory(DataDirectoryFromPromoteCommand(command));
    log::Logf("PostgreSQL promotion işlemi başlatılıyor. Data directory: {}",
              request.data_directory());

    wire::PostgresPromoteMasterResponse response;
    try {
      response = PromotePostgresToMaster(ctx.env, ctx.cfg, timings, request, ctx.stop);
    } catch (const std::exception& e) {
      // The job reports its own failures; this is only what escaped it.
      const std::string text =
          fmt::format("PostgreSQL master promotion işlemi başarısız: {}", e.what());
      log::Log(text);
      reporter::sendQueryResult(ctx.sink, id, ErrorMap(text));
      return;
    }
    reporter::sendQueryResult(
        ctx.sink, id,
        reporter::JobAnswer(response.status(), response.result(), response.error_message()));
  };
}

}  // namespace nodewarden::engine::postgres
