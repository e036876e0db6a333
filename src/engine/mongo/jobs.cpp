/*
 * Runs replica set jobs, stepping a primary down and freezing a secondary, by writing a short
 * script and giving it to mongosh. A handler builds a request from the command and the agent's own
 * host, the request-level function logs it and maps the outcome to a job status, and the function
 * below that runs the statement followed by rs.status(). Every mongosh run goes through one
 * helper, which creates the script, runs it and removes it. Scripts left by an interrupted run are
 * recognised by their name and deleted by a separate cleanup.
 */
#include "engine/mongo/jobs.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/logger.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace nodewarden::engine::mongo {
namespace {

// Used when the command gives no readable number and when a request carries zero or less.
constexpr int kDefaultFreezeSeconds = 60;

// A JSON string is also a JavaScript string literal, so quotes and backslashes in a password are
// escaped: pa"ss becomes "pa\"ss" and cannot end the literal early.
std::string JsText(std::string_view s) {
  // Invalid UTF-8 is replaced rather than thrown on.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ScriptName and IsScriptName share these constants. Changing one of them means that scripts left
// under the old name are no longer recognised by the cleanup.
constexpr std::string_view kScriptPrefix = "nw-mongosh-";
constexpr std::string_view kScriptSuffix = ".js";
constexpr size_t kScriptRandomBytes = 12;

// A fresh script name: the prefix, 24 random hex digits, ".js".
std::string ScriptName() {
  uint8_t bytes[kScriptRandomBytes];
  // An empty name reports that no random bytes were available; the caller must check for it.
  if (!SystemRandom(bytes, sizeof bytes)) return {};
  std::string name(kScriptPrefix);
  static constexpr char kHex[] = "0123456789abcdef";
  // High half first: the byte 0x3f adds "3f".
  for (uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + std::string(kScriptSuffix);
}

// Accepts exactly what ScriptName produces, so that the cleanup leaves other files in the shared
// directory alone.
bool IsScriptName(std::string_view name) {
  if (!name.starts_with(kScriptPrefix) || !name.ends_with(kScriptSuffix)) return false;
  // The prefix holds no dot, so it cannot overlap the suffix and the subtraction cannot go below
  // zero. "nw-mongosh-.js" leaves an empty middle and fails the length test.
  const std::string_view hex =
      name.substr(kScriptPrefix.size(), name.size() - kScriptPrefix.size() - kScriptSuffix.size());
  return hex.size() == 2 * kScriptRandomBytes &&
         hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string JoinTemp(std::string dir, const std::string& name) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

// `error` means something only while `ok` is false. `output` may be filled in both cases.
struct ShellRun {
  bool ok = false;
  std::string output;
  Error error{""};
};

// Runs `statement` through mongosh with combined output.
ShellRun RunMongosh(platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
                    const std::string& host, int port, std::string_view statement) {
  ShellRun run;
  const std::string dir = env.TempDir();
  const std::string name = ScriptName();
  if (name.empty()) {
    run.error = Error::Io("no random name for the script file");
    return run;
  }
  // The full path is for mongosh and the removal, while the file is created by directory and name.
  // Mode 0600 limits it to the agent's user, since the script may hold the password.
  const std::string path = JoinTemp(dir, name);
  // Made afresh, never through a name someone else put in the shared
  // directory.
  if (auto st = env.CreateFileIn(dir, name, MongoshScript(cfg.Mongo, host, port, statement), 0600);
      !st) {
    // A write that failed part-way may have left the credentials on disk;
    // only a file of the agent's own is removed.
    (void)env.RemoveFileIn(dir, name, /*own_only=*/true);
    run.error = st.error();
    return run;
  }
  platform::RunOptions options;
  options.timeout = timings.program_timeout;
  // mongosh may print its errors on stderr, and the step-down code searches the output for them.
  options.merge_stderr = true;
  // --nodb starts the shell without a connection, because the script connects by itself.
  // Credentials stay in the file and out of the argument list, which other local users can often
  // see. The script is removed before the result is looked at, so a failed run leaves none behind
  // either.
  auto result = env.Run({"mongosh", "--nodb", "--quiet", path}, options);
  (void)env.Remove(path);
  if (!result) {
    run.error = result.error();
    return run;
  }
  // Taken before the exit code is checked, so that a failed run still carries what mongosh
  // printed.
  run.output = std::move(result->output);
  if (!result->ok()) {
    run.error = Error(fmt::format("exit status {}", result->exit_code));
    return run;
  }
  run.ok = true;
  return run;
}

}  // namespace

// Covers the case where the agent ended between creating a script and removing it. Failures are
// skipped without a report, and a later call tries again.
void RemoveStaleMongoshScripts(platform::Env& env, const Timings& timings) {
  const std::string dir = env.TempDir();
  auto names = env.ListDir(dir);
  if (!names) return;
  const auto now = env.Now();
  for (const std::string& name : *names) {
    if (!IsScriptName(name)) continue;
    // A script younger than a job's time limit may belong to another agent
    // of the same user that runs a job right now.
    const std::string path = JoinTemp(dir, name);
    // With a limit of 30 seconds, a script changed 10 seconds ago is kept and one changed 45
    // seconds ago is removed. If its age cannot be read, removal is still attempted.
    if (auto info = env.Stat(path); info && now - info->modified < timings.program_timeout) {
      continue;
    }
    // own_only restricts the removal to files of the agent's own, as the directory is shared.
    if (env.RemoveFileIn(dir, name, /*own_only=*/true)) {
      log::Logf("Önceki çalışmadan kalan mongosh betiği silindi: {}", path);
    }
  }
}

std::string MongoshScript(const config::MongoConfig& mongo, const std::string& host, int port,
                          std::string_view statement) {
  std::string script =
      fmt::format("db = connect({});\n", JsText(fmt::format("mongodb://{}:{}/admin", host, port)));
  if (mongo.Auth) {
    script += fmt::format("db.auth({}, {});\n", JsText(mongo.User), JsText(mongo.Pass));
  }
  // The statement is inserted as code, without quoting. Callers here pass fixed text or a number
  // formatted from an int; anything taken from a command must be reduced to such a value first.
  script += fmt::format("printjson({});\n", statement);
  return script;
}

// Works by making the addressed node step down, so that the set can elect another member; this
// code does not choose which one. An error is returned only if the step-down itself fails.
Expected<std::string> PromoteToPrimary(platform::Env& env, const config::AgentConfig& cfg,
                                       const Timings& timings, const std::string& host, int port,
                                       const std::string& replica_set, const StopSignal* stop) {
  // The node stays out of elections for 60 seconds and waits up to 10 seconds for a secondary to
  // catch up.
  ShellRun down = RunMongosh(env, cfg, timings, host, port, "rs.stepDown(60, 10)");
  if (!down.ok) {
    log::Logf("MongoDB stepDown komutu çalıştırılırken hata: {}\nÇıktı: {}", down.error,
              down.output);
    // Tells a node that was not primary apart from other failures, by the text mongosh printed.
    if (down.output.find("not primary") != std::string::npos) {
      return Fail(down.error.Wrap("bu node primary değil, stepDown işlemi yapılamaz"));
    }
    return Fail(down.error.Wrap("stepDown başarısız"));
  }
  // Gives the set time to settle, so that the status read next is more likely to show the new
  // roles. The stop signal is passed on to the wait.
  env.SleepFor(timings.mongo_stepdown_settle, stop);
  ShellRun status = RunMongosh(env, cfg, timings, host, port, "rs.status()");
  // The step-down has already happened, so a failed status query only changes the text and the job
  // still counts as completed.
  if (!status.ok) {
    log::Logf("StepDown sonrası durum kontrolü başarısız: {}", status.error);
    return fmt::format("MongoDB node stepDown tamamlandı, ancak durum kontrolü başarısız: {}",
                       Trim(down.output));
  }
  return fmt::format("MongoDB node stepDown başarılı. Çıktı: {}\nYeni Durum: {}", Trim(down.output),
                     Trim(status.output));
}

Expected<std::string> FreezeMongoSecondary(platform::Env& env, const config::AgentConfig& cfg,
                                           const Timings& timings, const std::string& host,
                                           int port, const std::string& replica_set, int seconds) {
  ShellRun freeze =
      RunMongosh(env, cfg, timings, host, port, fmt::format("rs.freeze({})", seconds));
  // As with the step-down, only this first run decides between success and failure. The status
  // query after it just adds detail to the result text.
  if (!freeze.ok) {
    log::Logf("MongoDB freeze komutu çalıştırılırken hata: {}\nÇıktı: {}", freeze.error,
              freeze.output);
    return Fail(freeze.error.Wrap("freeze işlemi başarısız"));
  }
  ShellRun status = RunMongosh(env, cfg, timings, host, port, "rs.status()");
  if (!status.ok) {
    return fmt::format("MongoDB node freeze tamamlandı, ancak durum kontrolü başarısız: {}",
                       Trim(freeze.output));
  }
  return fmt::format("MongoDB node freeze başarılı ({} saniye). Çıktı: {}\nYeni Durum: {}", seconds,
                     Trim(freeze.output), Trim(status.output));
}

wire::MongoPromotePrimaryResponse PromoteMongoToPrimary(
    platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
    const wire::MongoPromotePrimaryRequest& request, const StopSignal* stop) {
  log::Logf(
      "MongoDB Primary Promotion işlemi başlatılıyor. JobID: {}, AgentID: {}, Hostname: {}, Port: "
      "{}, ReplicaSet: {}",
      request.job_id(), request.agent_id(), request.node_hostname(), request.port(),
      request.replica_set());
  wire::MongoPromotePrimaryResponse response;
  response.set_job_id(request.job_id());
  auto result = PromoteToPrimary(env, cfg, timings, request.node_hostname(), request.port(),
                                 request.replica_set(), stop);
  // The job id was set before the work started, so a failed response can be matched to its job as
  // well.
  if (!result) {
    response.set_status(wire::JOB_STATUS_FAILED);
    response.set_error_message("MongoDB primary promotion başarısız: " + result.error().message());
    return response;
  }
  response.set_status(wire::JOB_STATUS_COMPLETED);
  response.set_result(*result);
  return response;
}

wire::MongoFreezeSecondaryResponse FreezeMongoSecondary(
    platform::Env& env, const config::AgentConfig& cfg, const Timings& timings,
    const wire::MongoFreezeSecondaryRequest& request) {
  log::Logf(
      "MongoDB Freeze Secondary işlemi başlatılıyor. JobID: {}, AgentID: {}, Hostname: {}, Port: "
      "{}, ReplicaSet: {}, Seconds: {}",
      request.job_id(), request.agent_id(), request.node_hostname(), request.port(),
      request.replica_set(), request.seconds());
  int seconds = request.seconds();
  // rs.freeze needs a positive duration to hold the node back, so a request without one gets the
  // default instead of being refused.
  if (seconds <= 0) {
    seconds = kDefaultFreezeSeconds;
    log::Logf("Seconds değeri 0 veya negatif, varsayılan değer kullanılıyor: {}", seconds);
  }
  wire::MongoFreezeSecondaryResponse response;
  response.set_job_id(request.job_id());
  auto result = FreezeMongoSecondary(env, cfg, timings, request.node_hostname(), request.port(),
                                     request.replica_set(), seconds);
  if (!result) {
    response.set_status(wire::JOB_STATUS_FAILED);
    response.set_error_message("MongoDB freeze secondary başarısız: " + result.error().message());
    return response;
  }
  response.set_status(wire::JOB_STATUS_COMPLETED);
  response.set_result(*result);
  return response;
}

// "rs.freeze(120)" gives 120. "rs.freeze()" has no digits and gives 60, and so does
// "rs.freeze(99999999999)", which does not fit in 32 bits.
int FreezeSeconds(std::string_view command) {
  static const RE2 kFreeze(R"(rs\.freeze\((\d+)\))");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), kFreeze, &digits)) {
    return kDefaultFreezeSeconds;
  }
  int32_t value = 0;
  // `digits` is a view into the command, so nothing is copied. from_chars reports overflow through
  // ec rather than by throwing.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultFreezeSeconds;
  return value;
}

// "27018" gives 27018. Empty text, trailing characters as in "27018x", or a number too large for
// 32 bits give the default port 27017.
int MongoPort(const config::MongoConfig& mongo) {
  int32_t port = 0;
  const std::string& text = mongo.Port;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 27017;
  return port;
}

namespace {

// A template because the freeze and step-down requests are separate message types with the same
// setters. The job id is the query id, and host and port are the agent's own, so a job acts on the
// local node.
template <typename Request>
void FillRequest(reporter::CommandContext& ctx, const ReplicaSetSource& replica_set,
                 Request& request) {
  request.set_job_id(ctx.query.query_id());
  request.set_agent_id(reporter::AgentIdentifier(ctx.env));
  auto host = ctx.env.HostName();
  request.set_node_hostname(host ? *host : std::string());
  request.set_port(MongoPort(ctx.cfg.Mongo));
  // The source may be an unset function, which must not be called. An unset source and an empty
  // name both end up as "rs0".
  std::string rs = replica_set ? replica_set() : std::string();
  request.set_replica_set(rs.empty() ? "rs0" : rs);
}

}  // namespace

// Timings and the source are held by value, so the handler does not depend on the lifetime of the
// caller's objects.
reporter::CommandHandler FreezeHandler(Timings timings, ReplicaSetSource replica_set) {
  return [timings, replica_set = std::move(replica_set)](reporter::CommandContext& ctx) {
    const std::string& command = ctx.query.command();
    log::Logf("MongoDB rs.freeze komutu tespit edildi: {}", command);
    wire::MongoFreezeSecondaryRequest request;
    FillRequest(ctx, replica_set, request);
    request.set_seconds(FreezeSeconds(command));
    auto response = FreezeMongoSecondary(ctx.env, ctx.cfg, timings, request);
    reporter::sendQueryResult(
        ctx.sink, ctx.query.query_id(),
        reporter::JobAnswer(response.status(), response.result(), response.error_message()));
  };
}

reporter::CommandHandler StepDownHandler(Timings timings, ReplicaSetSource replica_set,
                                         MemberStateSource state) {
  return [timings, replica_set = std::move(replica_set),
          state = std::move(state)](reporter::CommandContext& ctx) {
    log::Logf("MongoDB stepDown komutu tespit edildi: {}", ctx.query.command());
    wire::MongoPromotePrimaryRequest request;
    FillRequest(ctx, replica_set, request);
    // Without a state source the state is empty, which is not "PRIMARY", so the command is refused
    // instead of run on a node of unknown role.
    const std::string current = state ? state() : std::string();
    if (current != "PRIMARY") {
      const std::string text =
          "StepDown komutu sadece PRIMARY node'da çalışır, mevcut node durumu: " + current;
      log::Log("UYARI: " + text);
      reporter::sendQueryResult(ctx.sink, ctx.query.query_id(), ErrorMap(text));
      return;
    }
    request.set_node_status(current);
    // ctx.stop is passed along because this job contains a wait; the freeze job has none.
    auto response = PromoteMongoToPrimary(ctx.env, ctx.cfg, timings, request, ctx.stop);
    reporter::sendQueryResult(
        ctx.sink, ctx.query.query_id(),
        reporter::JobAnswer(response.status(), response.result(), response.error_message()));
  };
}

}  // namespace nodewarden::engine::mongo
