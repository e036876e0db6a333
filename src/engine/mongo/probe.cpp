#include "engine/mongo/probe.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/logger.hpp"

namespace nodewarden::engine::mongo {
namespace {

std::string PortOrDefault(const std::string& port) { return port.empty() ? "27017" : port; }

ClientDeadlines Deadlines(const Timings& timings) {
  return {.server_selection = timings.mongo_connect_timeout,
          .connect = timings.mongo_connect_timeout,
          .socket = timings.mongo_command_timeout};
}

std::string StateText(int32_t state) {
  switch (state) {
    case 1:
      return kPrimary;
    case 2:
      return "SECONDARY";
    case 7:
      return "ARBITER";
    default:
      return "STATE_" + std::to_string(state);
  }
}

// Member names and the server's own host:port are matched by plain
// containment either way, so "db1:27017" finds "db1.example:27017"'s peer
// only when one text holds the other.
bool SameMember(std::string_view name, std::string_view host) {
  return name.find(host) != std::string_view::npos || host.find(name) != std::string_view::npos;
}

// Runs `probe` on a client of its own; `fallback` when none can be opened.
template <typename T, typename Probe>
T WithOwnClient(const config::MongoConfig& mongo, const Timings& timings, T fallback, Probe probe) {
  auto client = OpenDB(mongo, timings);
  if (!client) {
    log::Logf("MongoDB bağlantısı kurulamadı: {}", client.error().message());
    return fallback;
  }
  return probe(*client);
}

}  // namespace

UriParts OpenDBUri(const config::MongoConfig& mongo) {
  if (mongo.Auth) {
    return {.user = mongo.User,
            .pass = mongo.Pass,
            .host = mongo.Host.empty() ? kLoopbackHost : mongo.Host,
            .port = PortOrDefault(mongo.Port),
            .options = {{"directConnection", "true"}}};
  }
  return {.host = kLoopbackHost, .port = PortOrDefault(mongo.Port)};
}

UriParts GetClientUri(const config::MongoConfig& mongo) {
  UriParts parts{.user = mongo.User,
                 .pass = mongo.Pass,
                 .host = mongo.Host.empty() ? kLoopbackHost : mongo.Host,
                 .port = PortOrDefault(mongo.Port)};
  // Without a user the driver would refuse "user:@": no credentials then.
  if (parts.user.empty()) parts.pass.clear();
  if (!mongo.Replset.empty()) parts.options.emplace_back("replicaSet", mongo.Replset);
  return parts;
}

Expected<Client> OpenDB(const config::MongoConfig& mongo, const Timings& timings) {
  auto client = Client::Open(BuildUri(OpenDBUri(mongo)), Deadlines(timings));
  if (!client) return Fail(client.error().Wrap("MongoDB bağlantısı kurulamadı"));
  if (auto ping = client->Ping(ReadPref::kPrimary); !ping)
    return Fail(ping.error().Wrap("MongoDB ping başarısız"));
  return client;
}

Expected<Client> GetClient(const config::MongoConfig& mongo, const Timings& timings) {
  auto client = Client::Open(BuildUri(GetClientUri(mongo)), Deadlines(timings));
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
  auto version = info->String("version");
  if (!version) {
    log::Log("Versiyon bilgisi string değil");
    return kUnknown;
  }
  return *version;
}

std::string GetNodeStatus(Client& client) {
  auto server = runAdminCommand(client, "serverStatus");
  if (!server) {
    log::Logf("serverStatus komutu çalıştırılamadı: {}", server.error().message());
    return kUnknown;
  }
  auto status = runAdminCommand(client, "replSetGetStatus");
  if (!status) {
    log::Logf("replSetGetStatus komutu çalıştırılamadı: {}", status.error().message());
    return kStandalone;
  }
  std::string process = server->String("process").value_or("");
  if (!server->String("process")) {
    log::Log("process bilgisi bulunamadı");
    process = "mongod";
  }
  std::string host = server->String("host").value_or("");
  if (!server->String("host")) {
    log::Log("host bilgisi bulunamadı");
    host = kLoopbackHost;
  }
  if (auto my_state = status->Int32("myState")) return StateText(*my_state);

  auto members = status->Child("members");
  bson_iter_t probe;
  if (!members || !bson_iter_init_find(&probe, status->get(), "members") ||
      !BSON_ITER_HOLDS_ARRAY(&probe)) {
    log::Log("members dizisi bulunamadı");
    return kUnknown;
  }
  log::Logf("Mevcut MongoDB host: {}, process: {}", host, process);
  for (const Document& member : members->ArrayDocuments()) {
    auto name = member.String("name");
    if (!name) continue;
    auto state_str = member.String("stateStr");
    if (state_str) log::Logf("MongoDB node {} durumu: {}", *name, *state_str);
    if (!SameMember(*name, host)) continue;
    if (state_str) return *state_str;
    if (auto state = member.Int32("state")) return StateText(*state);
  }
  if (auto hello = runAdminCommand(client, "isMaster")) {
    if (hello->Bool("ismaster") == true) return kPrimary;
    if (hello->Bool("secondary") == true) return "SECONDARY";
    if (hello->Bool("arbiterOnly") == true) return "ARBITER";
  }
  return kUnknown;
}

std::string GetReplicaSetName(Client& client) {
  auto status = runAdminCommand(client, "replSetGetStatus");
  if (!status) {
    log::Logf("replSetGetStatus komutu çalıştırılamadı: {}", status.error().message());
    return kUnknown;
  }
  auto set = status->String("set");
  if (!set) {
    log::Log("replica set adı bulunamadı");
    return kUnknown;
  }
  return *set;
}

int64_t GetReplicationLagSec(Client& client, std::string_view node_status) {
  if (node_status == kPrimary) return 0;
  auto server = runAdminCommand(client, "serverStatus");
  if (!server) {
    log::Logf("serverStatus komutu çalıştırılamadı: {}", server.error().message());
    return 0;
  }
  std::string host = server->String("host").value_or("");
  if (!server->String("host")) {
    log::Log("Host bilgisi bulunamadı");
    host = kLoopbackHost;
  }
  auto status = runAdminCommand(client, "replSetGetStatus");
  if (!status) {
    log::Logf("replSetGetStatus komutu çalıştırılamadı: {}", status.error().message());
    return 0;
  }
  bson_iter_t it;
  auto members = status->Child("members");
  if (!members || !bson_iter_init_find(&it, status->get(), "members") ||
      !BSON_ITER_HOLDS_ARRAY(&it)) {
    log::Log("members dizisi bulunamadı");
    return 0;
  }
  std::optional<int64_t> mine;
  std::optional<int64_t> primary;
  for (const Document& member : members->ArrayDocuments()) {
    auto name = member.String("name");
    if (!name) continue;
    const int32_t state = member.Int32("state").value_or(0);
    const std::string state_str = member.String("stateStr").value_or("");
    auto optime = member.DateTime("optimeDate");
    if (!optime) {
      log::Logf("Node {} için optimeDate bulunamadı", *name);
      continue;
    }
    if (SameMember(*name, host)) {
      log::Logf("Kendi node'umu buldum: {}, optimeDate: {}", *name, *optime);
      mine = optime;
    }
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
  const double lag = std::max(0.0, static_cast<double>(*primary - *mine) / 1000.0);
  log::Logf("Replikasyon lag: {:.2f} saniye", lag);
  return static_cast<int64_t>(std::trunc(lag));
}

std::string GetMongoVersion(const config::MongoConfig& mongo, const Timings& timings) {
  return WithOwnClient(mongo, timings, std::string(kUnknown),
                       [](Client& c) { return GetMongoVersion(c); });
}

std::string GetNodeStatus(const config::MongoConfig& mongo, const Timings& timings) {
  return WithOwnClient(mongo, timings, std::string(kUnknown),
                       [](Client& c) { return GetNodeStatus(c); });
}

std::string GetReplicaSetName(const config::MongoConfig& mongo, const Timings& timings) {
  return WithOwnClient(mongo, timings, std::string(kUnknown),
                       [](Client& c) { return GetReplicaSetName(c); });
}

host::DiskUsage GetDiskUsage(host::Host& host) {
  auto volumes = host.Volumes();
  if (!volumes) {
    log::Logf("Disk bilgileri alınamadı: {}", volumes.error().message());
    return {};
  }
  const host::Volume* chosen = nullptr;
  for (const auto& v : *volumes) {
    if (chosen == nullptr || v.size > chosen->size || v.name == "/") chosen = &v;
  }
  if (chosen == nullptr || chosen->size <= 0) {
    log::Log("DEBUG: GetDiskUsage - Uygun disk bulunamadı, N/A döndürülüyor");
    return {};
  }
  host::DiskUsage usage{host::convertSize(static_cast<uint64_t>(chosen->free_space)),
                        static_cast<int32_t>(std::lround(chosen->used_percent))};
  log::Logf("DEBUG: GetDiskUsage tamamlandı - Sonuç: Free={}, Usage={}%", usage.free_disk,
            usage.fd_percent);
  return usage;
}

wire::MongoInfo GetMongoInfo(platform::Env& env, host::Host& host, const config::MongoConfig& mongo,
                             const Timings& timings, const std::string& hostname,
                             const std::string& ip, const std::string& config_path) {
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
  if (auto client = OpenDB(mongo, timings)) {
    node_status = GetNodeStatus(*client);
    version = GetMongoVersion(*client);
    replica_set = GetReplicaSetName(*client);
    lag = GetReplicationLagSec(*client, node_status);
  } else {
    log::Logf("MongoDB bağlantısı kurulamadı: {}", client.error().message());
  }
  info.set_node_status(node_status);
  info.set_mongo_version(version);
  info.set_mongo_status(GetMongoStatus(env, mongo, timings));
  info.set_replica_set_name(replica_set);
  info.set_replication_lag_sec(lag);
  info.set_cluster_name(mongo.Replset);
  info.set_location(mongo.Location);
  info.set_port(mongo.Port);
  log::Logf(
      "DEBUG: MongoDB bilgileri hazırlandı - Port: {}, Status: {}, Version: {}, vCPU: {}, "
      "Memory: {}, ConfigPath: {}",
      info.port(), info.mongo_status(), info.mongo_version(), info.total_vcpu(),
      info.total_memory(), info.config_path());
  return info;
}

}  // namespace nodewarden::engine::mongo
