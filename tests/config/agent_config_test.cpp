/*
 * Tests the YAML reader and writer of the agent configuration against each other and against fixed
 * texts. Reading is lenient about absent, null and unknown keys but refuses values of the wrong
 * shape. The sign-in flags are computed from the credentials rather than read from the file.
 * Writing is checked by text order for the default file and by a round trip for texts that YAML
 * would otherwise change.
 */
#include "config/agent_config.hpp"

#include <gtest/gtest.h>

namespace nodewarden::config {
namespace {

TEST(ParseAgentConfig, ReadsLeniently) {
  struct Case {
    std::string name;
    std::string yaml;
    // Each case inspects only the fields it is about, through a callback that gets the parsed
    // result.
    std::function<void(const AgentConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"unquoted port reads as its text", "postgresql:\n  port: 5432\n",
       [](const AgentConfig& c) { EXPECT_EQ(c.PostgreSQL.Port, "5432"); }},
      {"float-looking and flag-looking scalars stay text", "key: 1.50\nname: yes\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Key, "1.50");
         EXPECT_EQ(c.Name, "yes");
       }},
      {"missing keys are empty, not defaulted", "name: X\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.PostgreSQL.Port, "");
         EXPECT_EQ(c.GRPC.ServerAddress, "");
         EXPECT_FALSE(c.MSSQL.TrustCert);
       }},
      // A misspelled section is ignored; the real one then reads as empty.
      {"unknown keys ignored", "postgresqll:\n  user: u\n  pass: p\nextra: 1\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.PostgreSQL.User, "");
         EXPECT_FALSE(c.PostgreSQL.Auth);
       }},
      {"null values and sections", "key: ~\npostgresql:\nmongo: null\n",
       [](const AgentConfig& c) { EXPECT_EQ(c.Key, ""); }},
      {"empty document", "", [](const AgentConfig& c) { EXPECT_EQ(c.Name, ""); }},
      {"all auth flags derived",
       "postgresql: {user: a, pass: b}\nmongo: {user: a, pass: b}\nmssql: {user: a, pass: b}\n",
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.PostgreSQL.Auth);
         EXPECT_TRUE(c.Mongo.Auth);
         EXPECT_TRUE(c.MSSQL.Auth);
       }},
      {"windows auth turns sql server auth off", "mssql: {user: a, pass: b, windows_auth: true}\n",
       [](const AgentConfig& c) {
         EXPECT_FALSE(c.MSSQL.Auth);
         EXPECT_TRUE(c.MSSQL.WindowsAuth);
       }},
      {"either credential empty means no auth",
       "postgresql: {user: a}\nmongo: {pass: b}\nmssql: {user: \"\", pass: b}\n",
       [](const AgentConfig& c) {
         EXPECT_FALSE(c.PostgreSQL.Auth);
         EXPECT_FALSE(c.Mongo.Auth);
         EXPECT_FALSE(c.MSSQL.Auth);
       }},
      {"quoted texts with special characters",
       "postgresql:\n  pass: \"p@ss word'\\\\x\"\ngrpc:\n  server_address: 10.0.0.1:5\n",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.PostgreSQL.Pass, "p@ss word'\\x");
         EXPECT_EQ(c.GRPC.ServerAddress, "10.0.0.1:5");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseAgentConfig(c.yaml);
    // Stops the test here on a parse failure, because the next line dereferences the result. The
    // streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    c.check(*cfg);
  }
}

TEST(ParseAgentConfig, RejectsWhatIsNotAConfiguration) {
  // The first two cases are broken YAML; the others are well-formed YAML whose shape does not fit
  // the configuration, and both kinds must give the same leading text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"broken flow", "key: [unclosed\n"},
      {"bad indentation", "postgresql:\n  user: a\n bad: b\n"},
      {"scalar document", "just text\n"},
      {"list in place of text", "key: [a, b]\n"},
      {"scalar in place of a section", "postgresql: 5\n"},
      {"flag that is not a flag", "mssql:\n  trust_cert: maybe\n"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    auto cfg = ParseAgentConfig(yaml);
    ASSERT_FALSE(cfg.has_value());
    const std::string msg = cfg.error().message();
    // rfind with start position 0 can match only at index 0, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(msg.rfind("konfigürasyon dosyası ayrıştırılamadı: ", 0), 0u) << msg;
    // Something must follow the fixed prefix, so that the user learns the cause.
    EXPECT_GT(msg.size(), std::string("konfigürasyon dosyası ayrıştırılamadı: ").size());
  }
}

TEST(SerializeAgentConfig, DefaultFileKeepsKeyOrderQuotingAndReadsBack) {
  const std::string text = SerializeAgentConfig(DefaultAgentConfig());
  const std::vector<std::string> keys = {"key: node_code",
                                         "name: Agent",
                                         "postgresql:",
                                         "host: \"\"",
                                         "user: \"\"",
                                         "pass: \"\"",
                                         "port: \"5432\"",
                                         "cluster: postgres",
                                         "location: \"\"",
                                         "mongo:",
                                         "port: \"27017\"",
                                         "replset: rs0",
                                         "mssql:",
                                         "port: \"1433\"",
                                         "instance: \"\"",
                                         "database: master",
                                         "trust_cert: true",
                                         "windows_auth: false",
                                         "grpc:",
                                         "server_address: localhost:50051"};
  size_t pos = 0;
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    // Each search starts behind the previous hit, which makes the list an order check. It also
    // ties the three port entries to their sections: 5432 must come before mongo, 27017 after it
    // and 1433 after mssql. Lines not listed are skipped.
    size_t found = text.find(k, pos);
    ASSERT_NE(found, std::string::npos) << text;
    pos = found + k.size();
  }
  // The first "auth:" in the text must be the tail of "windows_auth:", which starts 8 characters
  // into that key. A derived Auth flag written earlier in the file would be found first and break
  // the equality.
  EXPECT_EQ(text.find("auth:"), text.find("windows_auth:") + 8) << "no Auth entries";
  auto back = ParseAgentConfig(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PostgreSQL.Port, "5432");
  EXPECT_EQ(back->GRPC.ServerAddress, "localhost:50051");
  EXPECT_TRUE(back->MSSQL.TrustCert);
}

TEST(SerializeAgentConfig, TextsThatWouldChangeTypeAreQuoted) {
  AgentConfig c = DefaultAgentConfig();
  // Written without quotes, this would read as a flag and the next one as a hexadecimal number.
  c.Name = "true";
  c.Key = "0x1F";
  // Unquoted, the colon with a blank would start a mapping and the # a comment, cutting the
  // password short.
  c.PostgreSQL.Pass = "a: b # c";
  c.PostgreSQL.User = "-dash";
  // Control characters would be folded or dropped unless escaped.
  c.Mongo.Pass = "\r";
  // Leading tab and trailing blank are included because a plain YAML scalar loses white space at
  // its ends.
  c.MSSQL.Location = "\ta\r\nb\x01\x7f ";
  auto back = ParseAgentConfig(SerializeAgentConfig(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "true");
  EXPECT_EQ(back->Key, "0x1F");
  EXPECT_EQ(back->PostgreSQL.Pass, "a: b # c");
  EXPECT_EQ(back->PostgreSQL.User, "-dash");
  EXPECT_EQ(back->Mongo.Pass, "\r");
  EXPECT_EQ(back->MSSQL.Location, "\ta\r\nb\x01\x7f ");
}

}  // namespace
}  // namespace nodewarden::config
