/*
 * Asks the watched MongoDB server for its version, role, replica set and lag through a few admin
 * commands, and turns the replies into plain texts and numbers. GetMongoInfo runs the whole path:
 * disk and machine figures, then one client from OpenDB for the server's answers, then a bare TCP
 * dial for reachability. The role must be read before the lag, since a primary needs no lag query.
 * A probe that fails gives a fallback value instead of an error, so one failure does not cost the
 * rest of the report. The overloads taking a config open a client for that single call.
 */
#include "engine/mongo/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

#include "common/logger.hpp"

namespace nodewarden::engine::mongo {
namespace {

std::string PortOrDefault(const std::string& port) { return port.empty() ? "27017" : port; }

ClientDeadlines Deadlines(const Timings& timings) {
  // Finding a server and connecting to it share one limit; the command timeout goes to the socket.
  return {.server_selection = timings.mongo_connect_timeout,
          .connect = timings.mongo_connect_timeout,
          .socket = timings.mongo_command_timeout};
}

// Member names and the server's own host:port are matched by plain
// containment either way, so "db1:27017" finds "db1.example:27017"'s peer
// only when one text holds the other.
bool SameMember(std::string_view name, std::string_view host) {
  // With host "db1" and member "db1:27017" the first search succeeds; with the two texts swapped
  // the second does. An empty text is contained in every other, so it matches any member.
  return name.find(host) != std::string_view::npos || host.find(name) != std::string_view::npos;
}

// The reply to { <name>: 1 } on admin; nullopt after the log line
// "<name> komutu çalıştırılamadı: …".
std::optional<Document> AdminReply(Client& client, const char* name) {
  auto reply = runAdminCommand(client, name);
  if (!reply) {
    log::Logf("{} komutu çalıştırılamadı: {}", name, reply.error().message());
    return std::nullopt;
  }
  return std::move(*reply);
}

// A text field, or `fallback` after the log line `missing`.
std::string TextOr(const Document& doc, const char* key, const char* fallback,
                   const char* missing) {
  if (auto text = doc.String(key)) return *text;
  log::Log(missing);
  return fallback;
}

// The replSetGetStatus "members" array; nullopt after the log line when it
// is missing or no array.
std::optional<std::vector<Document>> Members(const Document& status) {
  auto members = status.Array("members");
  if (!members) log::Log("members dizisi bulunamadı");
  return members;
}

// Runs `probe` on a client of its own; `fallback` when none can be opened.
template <typename T, typename Probe>
T WithOwnClient(const config::MongoConfig& mongo, const Timings& timings,
                const InterruptGroup& group, T fallback, Probe probe) {
  // T is deduced from `fallback`, which is why callers pass std::string(kUnknown): a bare kUnknown
  // would make T a const char*, and the probe's string could not be returned. The fallback covers
  // only a failed open; the probe handles its own errors.
  auto client = OpenDB(mongo, timings, group);
  if (!client) {
    log::Logf("MongoDB bağlantısı kurulamadı: {}", client.error().message());
    return fallback;
  }
  return probe(*client);
}

}  // namespace

UriParts OpenDBUri(const config::MongoConfig& mongo) {
  if (mongo.Auth) {
    // directConnection keeps the driver on this one server instead of discovering the set and
    // moving to its primary, so the answers describe the watched node.
    return {.user = mongo.User,
            .pass = mongo.Pass,
            .host = mongo.Host.empty() ? kLoopbackHost : mongo.Host,
            .port = PortOrDefault(mongo.Port),
            .options = {{"directConnection", "true"}}};
  }
  // Without Auth the configured host is not used: Host "db1" with an empty port gives
  // localhost:27017.
  return {.host = kLoopbackHost, .port = PortOrDefault(mongo.Port)};
}

UriParts GetClientUri(const config::MongoConfig& mongo) {
  UriParts parts{.user = mongo.User,
                 .pass = mongo.Pass,
                 .host = mongo.Host.empty() ? kLoopbackHost : mongo.Host,
                 .port = PortOrDefault(mongo.Port)};
  // Without a user the driver would refuse "user:@": no credentials then.
  if (parts.user.empty()) parts.pass.clear();
  // Naming the set makes the driver discover its members, in contrast to the single-server
  // connection of OpenDBUri.
  if (!mongo.Replset.empty()) parts.options.emplace_back("replicaSet", mongo.Replset);
  return parts;
}

std::string MemberStateText(int32_t state) {
  switch (state) {
    case 1:
      // The same constant is compared in GetReplicationLagSec, so the text for state 1 must stay
      // kPrimary for the early return there to work. A state not listed keeps its number: 3
      // becomes "STATE_3".
      return kPrimary;
    case 2:
      return "SECONDARY";
    case 7:
      return "ARBITER";
    default:
      return "STATE_" + std::to_string(state);
  }
}

Expected<Client> OpenDB(const config::MongoConfig& mongo, const Timings& timings,
                        const InterruptGroup& group) {
  auto client = Client::Open(BuildUri(OpenDBUri(mongo)), Deadlines(timings), group);
  if (!client) return Fail(client.error().Wrap("MongoDB bağlantısı kurulamadı"));
  // The ping ensures that a returned client has already had an answer from the server. The Wrap
  // texts tell which of the two steps failed.
  if (auto ping = client->Ping(ReadPref::kPrimary); !ping)
    return Fail(ping.error().Wrap("MongoDB ping başarısız"));
  return client;
}

Expected<Client> GetClient(const config::MongoConfig& mongo, const Timings& timings,
                           const InterruptGroup& group) {
  auto client = Client::Open(BuildUri(GetClientUri(mongo)), Deadlines(timings), group);
  if (!client) return Fail(client.error().Wrap("MongoDB client oluşturulamadı"));
  if (auto ping = client->Ping(); !ping)
    return Fail(ping.error().Wrap("MongoDB bağlantısı test edilemedi"));
  return client;
}

Expected<Document> runAdminCommand(Client& client, std::string_view name) {
  return client.RunCommand("admin", CommandDoc(name));
}

std::string GetMongoStatus(platform::Env& env, const config::MongoConfig& mongo,
                           const Timings& timings) {
  const std::string host = mongo.Host.empty() ? kLoopbackHost : mongo.Host;
  const std::string port = PortOrDefault(mongo.Port);
  // Only the port is tried, without credentials. A report can therefore say "RUNNING" beside an
  // "Unknown" version, for instance when the login is refused.
  if (auto dialed = env.DialTcp(host, port, timings.mongo_dial_timeout); !dialed) {
    log::Logf("MongoDB at {}:{} is not accessible: {}", host, port, dialed.error().message());
    return kFail;
  }
  return kRunning;
}

std::string GetMongoVersion(Client& client) {
  auto info = runAdminCommand(client, "buildInfo");
  if (!info) {
    log::Logf("BuildInfo komutu çalıştırılamadı: {}", info.error().message());
    return kUnknown;
  }
  return TextOr(*info, "version", kUnknown, "Versiyon bilgisi string değil");
}

std::string GetNodeStatus(Client& client) {
  // serverStatus goes first to separate a server that does not answer (Unknown) from one that
  // answers but has no replica-set status (Standalone).
  auto server = AdminReply(client, "serverStatus");
  if (!server) return kUnknown;
  auto status = AdminReply(client, "replSetGetStatus");
  // serverStatus has just succeeded, so a failure here is read as a server outside any set,
  // whatever the error says.
  if (!status) return kStandalone;
  const std::string process = TextOr(*server, "process", "mongod", "process bilgisi bulunamadı");
  const std::string host = TextOr(*server, "host", kLoopbackHost, "host bilgisi bulunamadı");
  // The server's own state number settles the role without comparing names; myState 2 gives
  // "SECONDARY" at once. The member list is needed only when this field is absent.
  if (auto my_state = status->Int32("myState")) return MemberStateText(*my_state);
  auto members = Members(*status);
  if (!members) return kUnknown;
  log::Logf("Mevcut MongoDB host: {}, process: {}", host, process);
  for (const Document& member : *members) {
    auto name = member.String("name");
    if (!name) continue;
    auto state_str = member.String("stateStr");
    if (state_str) log::Logf("MongoDB node {} durumu: {}", *name, *state_str);
    // The log line above comes before this test, so members passed over on the way to the match
    // are logged too. In the match, the server's stateStr is preferred to the number; a match with
    // neither lets the search go on.
    if (!SameMember(*name, host)) continue;
    if (state_str) return *state_str;
    if (auto state = member.Int32("state")) return MemberStateText(*state);
  }
  // Last resort when no member gave a state. Comparing with true treats an absent field like
  // false, so a reply with none of the three flags ends in Unknown.
  if (auto hello = runAdminCommand(client, "isMaster")) {
    if (hello->Bool("ismaster") == true) return kPrimary;
    if (hello->Bool("secondary") == true) return "SECONDARY";
    if (hello->Bool("arbiterOnly") == true) return "ARBITER";
  }
  return kUnknown;
}

std::string GetReplicaSetName(Client& client) {
  auto status = AdminReply(client, "replSetGetStatus");
  // A server outside a replica set refuses the command, so its set name is reported as Unknown.
  if (!status) return kUnknown;
  return TextOr(*status, "set", kUnknown, "replica set adı bulunamadı");
}

int64_t GetReplicationLagSec(Client& client, std::string_view node_status) {
  // A primary trails nobody, so both commands are saved. Zero is also the answer for each failure
  // below, so a caller cannot tell "no lag" from "not known" by the number alone.
  if (node_status == kPrimary) return 0;
  auto server = AdminReply(client, "serverStatus");
  if (!server) return 0;
  const std::string host = TextOr(*server, "host", kLoopbackHost, "Host bilgisi bulunamadı");
  auto status = AdminReply(client, "replSetGetStatus");
  if (!status) return 0;
  auto members = Members(*status);
  if (!members) return 0;
  std::optional<int64_t> mine;
  std::optional<int64_t> primary;
  for (const Document& member : *members) {
    auto name = member.String("name");
    if (!name) continue;
    // The defaults 0 and "" match neither primary test below, so a member without state fields is
    // never taken for the primary.
    const int32_t state = member.Int32("state").value_or(0);
    const std::string state_str = member.String("stateStr").value_or("");
    auto optime = member.DateTime("optimeDate");
    // Arbiters hold no data and have no position in the oplog to compare, so a member without the
    // date is passed over.
    if (!optime) {
      log::Logf("Node {} için optimeDate bulunamadı", *name);
      continue;
    }
    if (SameMember(*name, host)) {
      log::Logf("Kendi node'umu buldum: {}, optimeDate: {}", *name, *optime);
      mine = optime;
    }
    // Not an else branch: one member may be both. If this node has become primary since its role
    // was read, both dates are the same and the lag is 0.
    if (state == 1 || state_str == kPrimary) {
      log::Logf("PRIMARY node'u buldum: {}, optimeDate: {}", *name, *optime);
      primary = optime;
    }
  }
  if (!mine || !primary) {
    log::Logf("Lag hesaplanamadı: foundMe={}, foundPrimary={}", mine.has_value(),
              primary.has_value());
    return 0;
  }
  // In floating point: the two int64 dates come from the server and their
  // difference need not fit.
  const double lag =
      std::max(0.0, (static_cast<double>(*primary) - static_cast<double>(*mine)) / 1000.0);
  log::Logf("Replikasyon lag: {:.2f} saniye", lag);
  return static_cast<int64_t>(std::trunc(lag));
}

std::string GetMongoVersion(const config::MongoConfig& mongo, const Timings& timings,
                            const InterruptGroup& group) {
  // The lambda picks the Client& overload; the bare name GetMongoVersion stands for two functions
  // and could not be deduced as Probe.
  return WithOwnClient(mongo, timings, group, std::string(kUnknown),
                       [](Client& c) { return GetMongoVersion(c); });
}

std::string GetNodeStatus(const config::MongoConfig& mongo, const Timings& timings,
                          const InterruptGroup& group) {
  return WithOwnClient(mongo, timings, group, std::string(kUnknown),
                       [](Client& c) { return GetNodeStatus(c); });
}

std::string GetReplicaSetName(const config::MongoConfig& mongo, const Timings& timings,
                              const InterruptGroup& group) {
  return WithOwnClient(mongo, timings, group, std::string(kUnknown),
                       [](Client& c) { return GetReplicaSetName(c); });
}

std::string DfSizeText(double bytes) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(bytes >= 0)) bytes = 0;
  if (bytes < 1024) return fmt::format("{}", static_cast<uint64_t>(std::ceil(bytes)));
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
  size_t unit = 0;
  double value = bytes / 1024;
  // The bound on `unit` stops at the last suffix; larger sizes just get a larger number of Y.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (value < 10) {
    // Rounds up to a tenth: 9.55 becomes 9.6. A value such as 9.95 reaches 10.0, which must lose
    // its decimal, so it falls through and prints as "10".
    const double tenths = std::ceil(value * 10) / 10;
    if (tenths < 10) return fmt::format("{:.1f}{}", tenths, kUnits[unit]);
    value = tenths;
  }
  double whole = std::ceil(value);
  // Rounding up can fill the unit: 1023.5M becomes 1024, which is written as "1.0G".
  if (whole >= 1024 && unit + 1 < std::size(kUnits)) return fmt::format("1.0{}", kUnits[unit + 1]);
  return fmt::format("{}{}", static_cast<uint64_t>(whole), kUnits[unit]);
}

namespace {

// The used share of used plus available space as `df` writes it: a whole
// percent rounded up, computed on the byte counts so that an exact share
// stays as it is.
int32_t DfUsePercent(const host::Volume& v) {
  // Keeps the division below away from a zero total, and NaN fails the test as well.
  if (!(v.size >= 1)) return 0;
  const auto total = static_cast<uint64_t>(v.size);
  double used_bytes = v.size - v.free_space;
  if (!(used_bytes >= 0)) used_bytes = 0;
  // Capping at the size holds the result to 100 even if the free space is reported as negative.
  const auto used = static_cast<uint64_t>(std::min(used_bytes, v.size));
  const uint64_t u100 = used * 100;
  // Integer division with the remainder rounded up: 667 used of 1000 gives 66 remainder 700, hence
  // 67, while 500 of 1000 stays exactly 50.
  return static_cast<int32_t>(u100 / total + (u100 % total != 0 ? 1 : 0));
}

}  // namespace

host::DiskUsage GetDiskUsage(host::Host& host) {
  auto volumes = host.Volumes();
  if (!volumes) {
    log::Logf("Disk bilgileri alınamadı: {}", volumes.error().message());
    return {};
  }
  // Points into `volumes`, which must stay alive and unchanged until the figures are taken.
  const host::Volume* chosen = nullptr;
  for (const auto& v : *volumes) {
    if (chosen == nullptr || v.size > chosen->size || v.name == "/") chosen = &v;
  }
  // Covers an empty listing, where nothing was chosen, and a volume without a usable size; both
  // return a default DiskUsage.
  if (chosen == nullptr || chosen->size <= 0) {
    log::Log("DEBUG: GetDiskUsage - Uygun disk bulunamadı, N/A döndürülüyor");
    return {};
  }
  host::DiskUsage usage{DfSizeText(chosen->free_space), DfUsePercent(*chosen)};
  log::Logf("DEBUG: GetDiskUsage tamamlandı - Sonuç: Free={}, Usage={}%", usage.free_disk,
            usage.fd_percent);
  return usage;
}

wire::MongoInfo GetMongoInfo(platform::Env& env, host::Host& host, const config::MongoConfig& mongo,
                             const Timings& timings, const std::string& hostname,
                             const std::string& ip, const std::string& config_path,
                             const InterruptGroup& group) {
  wire::MongoInfo info;
  info.set_hostname(hostname);
  info.set_ip(ip);
  const host::DiskUsage disk = GetDiskUsage(host);
  info.set_free_disk(disk.free_disk);
  info.set_fd_percent(disk.fd_percent);
  info.set_total_vcpu(host.TotalvCpu());
  info.set_total_memory(host.TotalMemory());
  info.set_config_path(config_path);
  // One client serves every probe that talks to the server.
  std::string node_status = kUnknown;
  std::string version = kUnknown;
  std::string replica_set = kUnknown;
  int64_t lag = 0;
  if (auto client = OpenDB(mongo, timings, group)) {
    node_status = GetNodeStatus(*client);
    version = GetMongoVersion(*client);
    replica_set = GetReplicaSetName(*client);
    // Must follow GetNodeStatus, whose result decides whether the lag is queried at all.
    lag = GetReplicationLagSec(*client, node_status);
  } else {
    log::Logf("MongoDB bağlantısı kurulamadı: {}", client.error().message());
  }
  info.set_node_status(node_status);
  info.set_mongo_version(version);
  // Outside the branch above because the dial needs no client: reachability is reported even when
  // the login or the ping failed.
  info.set_mongo_status(GetMongoStatus(env, mongo, timings));
  info.set_replica_set_name(replica_set);
  info.set_replication_lag_sec(lag);
  // The cluster name is the configured set name, while replica_set_name is what the server itself
  // answered; the two can differ.
  info.set_cluster_name(mongo.Replset);
  info.set_location(mongo.Location);
  // The port goes out as configured: if left empty it stays empty here, although the probes used
  // 27017.
  info.set_port(mongo.Port);
  log::Logf(
      "DEBUG: MongoDB bilgileri hazırlandı - Port: {}, Status: {}, Version: {}, vCPU: {}, "
      "Memory: {}, ConfigPath: {}",
      info.port(), info.mongo_status(), info.mongo_version(), info.total_vcpu(),
      info.total_memory(), info.config_path());
  return info;
}

}  // namespace nodewarden::engine::mongo
