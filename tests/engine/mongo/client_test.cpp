#include "engine/mongo/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/mongo_test_server.hpp"

namespace nodewarden::engine::mongo {
namespace {

using testing::MongoRole;
using testing::MongoTestServer;
using testing::MongoTestServerOptions;

std::unique_ptr<MongoTestServer> StartServer(MongoTestServerOptions options = {}) {
  auto server = MongoTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Short deadlines: the failures below must come quickly.
constexpr ClientDeadlines kQuick{2s, 2s, 2s};

Client OpenTo(const MongoTestServer& server, std::string user = "", std::string pass = "") {
  UriParts parts{.user = std::move(user),
                 .pass = std::move(pass),
                 .host = "127.0.0.1",
                 .port = std::to_string(server.port()),
                 .options = {{"directConnection", "true"}}};
  auto client = Client::Open(BuildUri(parts), kQuick);
  EXPECT_TRUE(client) << client.error().message();
  return std::move(*client);
}

TEST(MongoUri, BuildsAndMasks) {
  struct Case {
    const char* name;
    UriParts parts;
    const char* want;
    const char* masked;
  };
  const Case cases[] = {
      {"no user: no credentials at all",
       {.host = "localhost", .port = "27017"},
       "mongodb://localhost:27017",
       "mongodb://localhost:27017"},
      {"a plain password is unchanged",
       {.user = "admin", .pass = "secret", .host = "db1", .port = "27018"},
       "mongodb://admin:secret@db1:27018",
       "mongodb://admin:****@db1:27018"},
      {"reserved characters are percent-encoded",
       {.user = "ad@min", .pass = "p@ss:w/rd%", .host = "h", .port = "1"},
       "mongodb://ad%40min:p%40ss%3Aw%2Frd%25@h:1",
       "mongodb://ad%40min:****@h:1"},
      {"options in order",
       {.user = "u",
        .pass = "p",
        .host = "h",
        .port = "2",
        .options = {{"directConnection", "true"}, {"replicaSet", "rs 0"}}},
       "mongodb://u:p@h:2/?directConnection=true&replicaSet=rs%200",
       "mongodb://u:****@h:2/?directConnection=true&replicaSet=rs%200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildUri(c.parts), c.want);
    EXPECT_EQ(MaskedUri(c.parts), c.masked);
    // Whatever the driver makes of it, the string must parse.
    EXPECT_TRUE(Client::Open(BuildUri(c.parts), kQuick)) << BuildUri(c.parts);
  }
}

TEST(MongoDocument, ParsesExtendedJsonAndReadsTypedFields) {
  auto doc = Document::FromJson(
      R"({"s": "x", "i": {"$numberInt": "8"}, "l": {"$numberLong": "8"}, "b": true,
          "d": {"$date": {"$numberLong": "1700000000123"}}, "a": [{"n": 1}, 2, {"n": 3}],
          "o": {"k": "v"}})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->String("s"), "x");
  EXPECT_EQ(doc->Int32("i"), 8);
  EXPECT_EQ(doc->Int32("l"), std::nullopt) << "a 64-bit integer is not an int32";
  EXPECT_EQ(doc->String("i"), std::nullopt);
  EXPECT_EQ(doc->Bool("b"), true);
  EXPECT_EQ(doc->DateTime("d"), 1700000000123);
  EXPECT_EQ(doc->Child("a")->ArrayDocuments().size(), 2u);
  EXPECT_EQ(doc->Child("o")->String("k"), "v");
  EXPECT_FALSE(doc->Child("s"));
  EXPECT_FALSE(doc->Has("missing"));

  auto bad = Document::FromJson(R"({"find": )");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(Error::Kind::kInvalid));
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(MongoClient, RunsCommandsAndFindsOverTheWire) {
  auto server = StartServer({.role = MongoRole::kPrimary});
  ASSERT_TRUE(server);
  Client client = OpenTo(*server);
  ASSERT_TRUE(client.Ping(ReadPref::kPrimary));

  auto info = client.RunCommand("admin", CommandDoc("buildInfo"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->String("version"), "7.0.5");

  ASSERT_TRUE(server->Script("find", R"({"cursor": {"firstBatch": [{"op": "query", "millis": 120},
      {"op": "update", "millis": 300}], "id": {"$numberLong": "0"}, "ns": "shop.system.profile"},
      "ok": 1})"));
  auto filter = Document::FromJson(R"({"millis": {"$gt": 100}})");
  auto docs = client.Find("shop", "system.profile", filter->get());
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].String("op"), "update");

  // The driver's handshake, then our commands, each recorded with its
  // database and body.
  auto all = server->Commands();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.front().name == "isMaster" || all.front().name == "hello") << all.front().name;
  auto finds = server->Commands("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].db, "shop");
  EXPECT_NE(finds[0].body.find(R"("filter" : { "millis" : { "$gt" : 100 } })"), std::string::npos)
      << finds[0].body;
  EXPECT_EQ(server->Commands("buildInfo").at(0).db, "admin");
}

TEST(MongoClient, ServerErrorsAreDatabaseErrorsWithTheServersText) {
  auto server = StartServer({.role = MongoRole::kStandalone});
  ASSERT_TRUE(server);
  Client client = OpenTo(*server);
  auto status = client.RunCommand("admin", CommandDoc("replSetGetStatus"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(Error::Kind::kDatabase));
  EXPECT_NE(status.error().message().find("not running with --replSet"), std::string::npos);

  ASSERT_TRUE(server->Script("buildInfo", R"({"ok": 0, "errmsg": "scripted failure", "code": 8})"));
  auto info = client.RunCommand("admin", CommandDoc("buildInfo"));
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().message().find("scripted failure"), std::string::npos);
}

TEST(MongoClient, LogsInWithScramSha256) {
  const std::string password = "p@ss:w/rd";
  struct Case {
    const char* name;
    MongoRole role;
    std::string user;
    std::string pass;
    bool works;
  };
  const Case cases[] = {
      {"right password with reserved characters", MongoRole::kPrimary, "nw", password, true},
      {"wrong password", MongoRole::kPrimary, "nw", "nope", false},
      {"unknown user", MongoRole::kPrimary, "other", password, false},
      {"server refuses every login", MongoRole::kAuthRefused, "nw", password, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer({.role = c.role, .user = "nw", .password = password});
    ASSERT_TRUE(server);
    Client client = OpenTo(*server, c.user, c.pass);
    auto info = client.RunCommand("admin", CommandDoc("buildInfo"));
    EXPECT_EQ(info.has_value(), c.works) << (info ? "" : info.error().message());
    EXPECT_FALSE(server->Commands("saslStart").empty());
    if (!info) {
      EXPECT_EQ(info.error().message().find(c.pass), std::string::npos);
    }
  }
}

TEST(MongoClient, CommandsWithoutLoginAreRefused) {
  auto server = StartServer({.role = MongoRole::kPrimary, .user = "nw", .password = "pw"});
  ASSERT_TRUE(server);
  Client client = OpenTo(*server);
  ASSERT_TRUE(client.Ping());
  auto status = client.RunCommand("admin", CommandDoc("serverStatus"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(Error::Kind::kDatabase));
  EXPECT_NE(status.error().message().find("requires authentication"), std::string::npos);
}

TEST(MongoClient, StalledServerEndsInAConnectionErrorAtTheDeadline) {
  auto server = StartServer({.role = MongoRole::kStall});
  ASSERT_TRUE(server);
  auto client =
      Client::Open(BuildUri({.host = "127.0.0.1", .port = std::to_string(server->port())}),
                   {200ms, 200ms, 200ms});
  ASSERT_TRUE(client);
  auto ping = client->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(Error::Kind::kConnection)) << ping.error().message();
  EXPECT_FALSE(server->Commands().empty()) << "the server saw the handshake";
}

// A stalled server holds a call up to the socket deadline; the group's
// interrupt ends it at once, and nothing of the group starts afterwards.
TEST(MongoClient, InterruptEndsACallInFlightAndRefusesLaterOnes) {
  auto server = StartServer({.role = MongoRole::kStall});
  ASSERT_TRUE(server);
  const std::string uri = BuildUri({.host = "127.0.0.1", .port = std::to_string(server->port())});
  InterruptGroup group;
  auto client = Client::Open(uri, {30s, 30s, 30s}, group);
  ASSERT_TRUE(client);
  std::thread stopper([&] {
    // Once the driver's handshake has reached the server.
    while (server->Commands().empty()) std::this_thread::sleep_for(5ms);
    group.InterruptAll();
  });
  const auto start = std::chrono::steady_clock::now();
  auto ping = client->Ping();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(Error::Kind::kCanceled)) << ping.error().message();

  const size_t seen = server->Commands().size();
  auto again = client->RunCommand("admin", CommandDoc("buildInfo"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Error::Kind::kCanceled));
  auto another = Client::Open(uri, kQuick, group);
  ASSERT_FALSE(another);
  EXPECT_TRUE(another.error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(server->Commands().size(), seen) << "nothing reached the server after the interrupt";

  // Other groups are untouched.
  auto other = Client::Open(uri, {200ms, 200ms, 200ms});
  ASSERT_TRUE(other);
  auto timed_out = other->Ping();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(Error::Kind::kConnection)) << timed_out.error().message();
}

// The clients of one group on several threads, interrupted while some are
// between calls: every one ends and none uses a socket after its client is
// gone (run under the sanitizers).
TEST(MongoClient, InterruptRacesWithClientsComingAndGoing) {
  auto server = StartServer({.role = MongoRole::kStall});
  ASSERT_TRUE(server);
  const std::string uri = BuildUri({.host = "127.0.0.1", .port = std::to_string(server->port())});
  InterruptGroup group;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        auto client = Client::Open(uri, {30s, 30s, 30s}, group);
        if (!client) return;
        (void)client->Ping();
      }
    });
  }
  while (server->Commands().size() < 4) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  group.InterruptAll();
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(MongoClient, ServesARealServerThroughItsOwnSockets) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  InterruptGroup group;
  auto client = Client::Open(
      BuildUri({.host = "localhost", .port = std::to_string(server->port())}), kQuick, group);
  ASSERT_TRUE(client);
  auto info = client->RunCommand("admin", CommandDoc("buildInfo"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->String("version"), "7.0.5");
}

TEST(MongoClient, NothingListeningIsAConnectionError) {
  uint16_t port = 0;
  {
    auto server = StartServer();
    ASSERT_TRUE(server);
    port = server->port();
  }
  auto client = Client::Open(BuildUri({.host = "127.0.0.1", .port = std::to_string(port)}),
                             {300ms, 300ms, 300ms});
  ASSERT_TRUE(client);
  auto ping = client->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(Error::Kind::kConnection)) << ping.error().message();
}

}  // namespace
}  // namespace nodewarden::engine::mongo
