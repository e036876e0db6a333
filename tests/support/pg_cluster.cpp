/*
 * Runs disposable PostgreSQL servers by calling the PostgreSQL command-line programs through
 * platform::Env. Both factories take the same path: Prepare makes the directory, initdb or
 * pg_basebackup fills the data directory, and StartOnFreePort appends settings and launches the
 * server. The flag running_ ties the life cycle together: StartServer sets it, Stop clears it, and
 * the destructor reads it to decide whether a server must be shut down. SuiteClusters keeps the
 * started clusters and the start errors of a test suite.
 */
#include "support/pg_cluster.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nodewarden::testing {

namespace {

constexpr const char* kDefaultBinDir = "/usr/lib/postgresql/15/bin";
// Counts all tries, not the extra ones: StartOnFreePort asks for a port at most three times.
constexpr int kStartAttempts = 3;

// With n = 3, "abcdef" becomes "...def", so a cut text is three bytes longer than n.
std::string TailOf(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Doubles single quotes as postgresql.conf expects: it's becomes 'it''s'.
std::string ConfQuote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Binding to port 0 makes the kernel choose a port, and getsockname reads it back. The socket is
// closed before the return, so the port is not reserved for the caller.
Expected<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Io("socket: " + ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error::Io("bind loopback: " + ErrnoText(err)));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

PgCluster::PgCluster(platform::Env& env, PgClusterOptions options)
    : env_(env), options_(std::move(options)) {
  const char* bin = std::getenv("NW_PG_BINDIR");
  // A variable that is set but empty counts as unset; otherwise the tools would be looked up as
  // "/initdb" and the like.
  bin_dir_ = bin != nullptr && *bin != '\0' ? bin : kDefaultBinDir;
  // The server refuses to run as root.
  if (env_.IsPrivileged()) os_user_ = "postgres";
}

// Immediate mode skips the shutdown checkpoint, which is wasted work on data about to go. The wait
// (-w) matters: temp_ is destroyed after this body, so the server has ended before its directory
// is released.
PgCluster::~PgCluster() {
  if (running_) {
    platform::RunOptions opts = ToolOptions();
    opts.timeout = std::chrono::seconds(30);
    (void)env_.Run({bin_dir_ + "/pg_ctl", "-D", data_dir_, "-m", "immediate", "-w", "stop"}, opts);
  }
}

// Needs base_dir_, so Prepare must have run. Because stderr is merged, callers find error messages
// in the result's output; Psql builds its own options and reads error_text instead.
platform::RunOptions PgCluster::ToolOptions() const {
  platform::RunOptions opts;
  opts.timeout = options_.program_timeout;
  opts.merge_stderr = true;
  opts.run_as_user = os_user_;
  opts.working_dir = base_dir_;
  return opts;
}

// Does nothing when the server runs as the current user. Otherwise files made by root have to be
// handed over, or the server's user could not open them.
Status PgCluster::ChownToServerUser(const std::string& path) const {
  if (os_user_.empty()) return {};
  passwd* pw = ::getpwnam(os_user_.c_str());
  if (pw == nullptr) return Fail(Error::NotFound("no OS user " + os_user_));
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    return Fail(Error::Io(fmt::format("chown {}: {}", path, ErrnoText(errno))));
  }
  return {};
}

// The data directory is only named here; initdb or pg_basebackup creates it as the server's user,
// which therefore must own the base directory.
Status PgCluster::Prepare() {
  temp_ = std::make_unique<TempDir>();
  if (temp_->path().empty()) return Fail(Error::Io("no temporary directory"));
  base_dir_ = temp_->path();
  data_dir_ = base_dir_ + "/data";
  return ChownToServerUser(base_dir_);
}

// A program that ran but exited non-zero is returned as a normal result, so callers must check
// exit_code as well.
Expected<platform::RunResult> PgCluster::RunTool(const std::string& tool,
                                                 std::vector<std::string> args) const {
  args.insert(args.begin(), bin_dir_ + "/" + tool);
  auto run = env_.Run(args, ToolOptions());
  if (!run) return Fail(run.error().Wrap(tool));
  return run;
}

// Appends instead of editing, relying on PostgreSQL taking the last value of a repeated setting. A
// retry thus overrides the port of the failed attempt, and a standby overrides the primary's port
// in its copied file.
Status PgCluster::WriteSettings(bool standby) {
  // The WAL and hot_standby entries let one list serve both a primary that StartStandby can copy
  // and the standby itself.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"listen_addresses", ConfQuote(host_)},
      {"port", std::to_string(port_)},
      {"unix_socket_directories", ConfQuote(base_dir_)},
      {"fsync", "off"},
      {"synchronous_commit", "off"},
      {"full_page_writes", "off"},
      {"shared_buffers", "16MB"},
      {"max_connections", "40"},
      {"wal_level", "replica"},
      {"max_wal_senders", "5"},
      {"wal_keep_size", "64MB"},
      {"hot_standby", "on"},
  };
  settings.insert(settings.end(), options_.settings.begin(), options_.settings.end());
  std::string text = fmt::format("\n# test fixture{}\n", standby ? " (standby)" : "");
  for (const auto& [key, value] : settings) text += fmt::format("{} = {}\n", key, value);

  auto current = env_.ReadFile(config_path());
  if (!current) return Fail(current.error().Wrap("read postgresql.conf"));
  return env_.WriteFile(config_path(), *current + text, 0600);
}

// With -w, pg_ctl returns success once the server accepts connections, waiting up to 60 seconds,
// so callers can connect right away.
Status PgCluster::StartServer() {
  const std::string log_file = base_dir_ + "/server.log";
  auto run = RunTool("pg_ctl", {"-D", data_dir_, "-l", log_file, "-w", "-t", "60", "start"});
  if (!run) return Fail(run.error());
  if (run->exit_code != 0) {
    // The log may not exist if the start failed early; the report then shows an empty log.
    std::string log = env_.ReadFile(log_file).value_or("");
    return Fail(Error::Io(fmt::format("pg_ctl start exited {}: {} | server log: {}", run->exit_code,
                                      TailOf(run->output, 500), TailOf(log, 1500))));
  }
  running_ = true;
  return {};
}

// Any failed start is retried, whatever its cause, and the last error is returned. Failing to get
// a port or to write the settings ends the loop at once. port_ has to be set before WriteSettings,
// which writes it out.
Status PgCluster::StartOnFreePort(bool standby) {
  Status started;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    port_ = *port;
    if (auto ok = WriteSettings(standby); !ok) return ok;
    started = StartServer();
    if (started) break;
  }
  return started;
}

Expected<std::unique_ptr<PgCluster>> PgCluster::Start(PgClusterOptions options,
                                                      platform::Env& env) {
  std::unique_ptr<PgCluster> c(new PgCluster(env, std::move(options)));
  if (auto ok = c->Prepare(); !ok) return Fail(ok.error());

  // Passing the password in a file keeps it off initdb's command line. The file has mode 0600, so
  // it must belong to the user initdb runs as, and it is removed before initdb's result is
  // examined.
  const std::string pwfile = c->base_dir_ + "/pwfile";
  if (auto ok = env.WriteFile(pwfile, c->options_.password + "\n", 0600); !ok)
    return Fail(ok.error());
  if (auto ok = c->ChownToServerUser(pwfile); !ok) return Fail(ok.error());
  auto init = c->RunTool(
      "initdb", {"-D", c->data_dir_, "-U", c->options_.user, "--pwfile=" + pwfile, "-A",
                 "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"});
  (void)env.Remove(pwfile);
  if (!init) return Fail(init.error());
  if (init->exit_code != 0) {
    return Fail(Error::Io(
        fmt::format("initdb exited {}: {}", init->exit_code, TailOf(init->output, 1500))));
  }

  if (auto ok = c->StartOnFreePort(false); !ok) return Fail(ok.error());
  return c;
}

Expected<std::unique_ptr<PgCluster>> PgCluster::StartStandby(const PgCluster& primary,
                                                             PgClusterOptions options) {
  // A base backup copies the primary's roles, so no other login would work on the standby.
  options.user = primary.options_.user;
  options.password = primary.options_.password;
  std::unique_ptr<PgCluster> c(new PgCluster(primary.env_, std::move(options)));
  if (auto ok = c->Prepare(); !ok) return Fail(ok.error());

  // Run directly, not through RunTool, because the password has to be added to the environment.
  // The primary must be running; "-c fast" asks it for an immediate checkpoint instead of a
  // spread-out one.
  platform::RunOptions opts = c->ToolOptions();
  opts.extra_env["PGPASSWORD"] = primary.password();
  auto backup = c->env_.Run(
      {c->bin_dir_ + "/pg_basebackup", "-h", primary.host(), "-p", primary.port_text(), "-U",
       primary.user(), "-D", c->data_dir_, "-R", "-X", "stream", "-c", "fast", "--no-sync"},
      opts);
  if (!backup) return Fail(backup.error().Wrap("pg_basebackup"));
  if (backup->exit_code != 0) {
    return Fail(Error::Io(fmt::format("pg_basebackup exited {}: {}", backup->exit_code,
                                      TailOf(backup->output, 1500))));
  }

  if (auto ok = c->StartOnFreePort(true); !ok) return Fail(ok.error());
  return c;
}

engine::postgres::db::Params PgCluster::ConnParams(const std::string& dbname) const {
  return engine::postgres::db::AgentParams(host_, port_text(), options_.user, options_.password,
                                           dbname);
}

config::AgentConfig PgCluster::MakeAgentConfig() const {
  config::AgentConfig cfg;
  cfg.PostgreSQL.Host = host_;
  cfg.PostgreSQL.Port = port_text();
  cfg.PostgreSQL.User = options_.user;
  cfg.PostgreSQL.Pass = options_.password;
  return cfg;
}

// A failed query reads as empty text, so errors while a server comes up are retried. The deadline
// is checked after a query, so `sql` runs at least once and a slow run can end past the timeout.
bool PgCluster::WaitForPsql(const std::string& sql, const std::string& want,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Psql(sql).value_or("") != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Expected<std::string> PgCluster::Psql(const std::string& sql, const std::string& dbname) const {
  // Unlike the server tools, psql gets no run_as_user here; it logs in over TCP with the password.
  platform::RunOptions opts;
  opts.timeout = options_.program_timeout;
  opts.extra_env["PGPASSWORD"] = options_.password;
  opts.extra_env["PGCONNECT_TIMEOUT"] = "10";
  auto run = env_.Run({bin_dir_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                       host_, "-p", port_text(), "-U", options_.user, "-d", dbname, "-c", sql},
                      opts);
  if (!run) return Fail(run.error().Wrap("psql"));
  if (run->exit_code != 0) {
    return Fail(
        Error::Database(fmt::format("psql exited {}: {}", run->exit_code, run->error_text)));
  }
  std::string out = std::move(run->output);
  // Drops one line feed at most: "1\n2\n" becomes "1\n2".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// On failure running_ stays true, so the destructor still tries an immediate stop.
Status PgCluster::Stop() {
  if (!running_) return {};
  auto run = RunTool("pg_ctl", {"-D", data_dir_, "-m", "fast", "-w", "stop"});
  if (!run) return Fail(run.error());
  if (run->exit_code != 0) {
    return Fail(Error::Io(fmt::format("pg_ctl stop exited {}: {}", run->exit_code, run->output)));
  }
  running_ = false;
  return {};
}

// Calls StartServer directly, which keeps the port and settings, so earlier connection parameters
// stay valid.
Status PgCluster::Restart() {
  if (auto ok = Stop(); !ok) return ok;
  return StartServer();
}

// The returned pointer survives later Adds, since the vector moves the unique_ptrs and not the
// clusters; it dies with Clear.
PgCluster* SuiteClusters::Add(Expected<std::unique_ptr<PgCluster>> started) {
  if (!started) {
    errors_.push_back(started.error().message());
    return nullptr;
  }
  clusters_.push_back(std::move(*started));
  return clusters_.back().get();
}

::testing::AssertionResult SuiteClusters::Ready() const {
  // Without this check a suite that added nothing would pass as ready.
  if (clusters_.empty() && errors_.empty())
    return ::testing::AssertionFailure() << "no PostgreSQL cluster started";
  if (errors_.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "PostgreSQL fixture did not start:";
  for (const auto& e : errors_) failure << " " << e;
  return failure;
}

void SuiteClusters::Clear() {
  // Standbys first: they were added after their primaries.
  while (!clusters_.empty()) clusters_.pop_back();
  errors_.clear();
}

// The two arrays run in parallel, end in a null pointer and point into the strings of `params`, so
// the loop must bind by reference.
std::string LibpqLoginText(const engine::postgres::db::Params& params) {
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), vals.data(), 0);
  // Copied into a string because PQfinish frees libpq's message.
  std::string text = PQstatus(conn) == CONNECTION_OK ? "<connected>" : PQerrorMessage(conn);
  PQfinish(conn);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace nodewarden::testing
