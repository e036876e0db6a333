// The MongoDB failover jobs, running a mongosh stand-in from the test PATH
// as a real process.
#include "engine/mongo/jobs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env_wrapper.hpp"
#include "reporter/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace nodewarden::engine::mongo {
namespace {

using nodewarden::testing::TempDir;

// A file that does not exist gives an empty string and no error, because the failed stream inserts
// nothing into ss. Calls() depends on this before the first mongosh run.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MongoJobsTest : public ::testing::Test {
 protected:
  MongoJobsTest() {
    static const std::string original = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(NW_STANDIN_DIR) + ":" + original).c_str(), 1);
    setenv("NW_MONGOSH_RECORD", record_.path().c_str(), 1);
    // Scripts go to a directory of their own, apart from the records, so that any file found there
    // after a job is a leftover.
    setenv("TMPDIR", scripts_.path().c_str(), 1);
    Mode("ok");
    cfg_.Mongo.User = "admin";
    // The quote inside the password makes the escaping in the generated script visible to
    // ExpectCredentialsHidden().
    cfg_.Mongo.Pass = "s3cr\"et";
    cfg_.Mongo.Auth = true;
    cfg_.Mongo.Port = "27018";
    timings_.mongo_stepdown_settle = std::chrono::milliseconds(1);
  }
  // The scratch directory belongs to this test, so TMPDIR must not keep pointing at it afterwards.
  ~MongoJobsTest() override { unsetenv("TMPDIR"); }

  // The mode stays in force for every later run until it is set again, and the constructor puts it
  // back to "ok".
  void Mode(const char* mode) { setenv("NW_MONGOSH_MODE", mode, 1); }
  // The leading "0" lets a missing count file parse as 0, where std::stoi would throw on empty
  // text. With a count of 2 it reads "02", which is still 2 in base 10.
  int Calls() { return std::stoi("0" + Slurp(record_.Path("count"))); }
  std::string Args(int i) { return Slurp(record_.Path("call" + std::to_string(i) + ".args")); }
  std::string Script(int i) { return Slurp(record_.Path("call" + std::to_string(i) + ".js")); }
  std::string ScriptMode(int i) {
    return Slurp(record_.Path("call" + std::to_string(i) + ".mode"));
  }

  // No call carried a credential on its command line, every script was
  // private to the agent's user, and none was left behind.
  void ExpectCredentialsHidden() {
    // With no recorded calls this loop checks nothing, so a test has to assert the number of calls
    // itself.
    for (int i = 0; i < Calls(); ++i) {
      EXPECT_EQ(Args(i).find("admin:"), std::string::npos);
      EXPECT_EQ(Args(i).find("s3cr"), std::string::npos);
      EXPECT_EQ(ScriptMode(i), "600\n");
      // The raw string is the script's own source text: the password s3cr"et must appear there as
      // s3cr\"et, or the quote would end the JavaScript string early.
      EXPECT_NE(Script(i).find(R"(db.auth("admin", "s3cr\"et");)"), std::string::npos) << Script(i);
    }
    EXPECT_TRUE(platform::RealEnv().ListDir(scripts_.path())->empty());
  }

  TempDir record_;
  TempDir scripts_;
  config::AgentConfig cfg_;
  Timings timings_;
};

// A successful promotion runs mongosh twice: call 0 steps down, call 1 asks for the new state. The
// job result joins the output of both.
TEST_F(MongoJobsTest, StepDownThenStatus) {
  wire::MongoPromotePrimaryRequest request;
  request.set_job_id("j1");
  request.set_node_hostname("db1");
  request.set_port(27018);
  auto r = PromoteMongoToPrimary(platform::RealEnv(), cfg_, timings_, request);
  EXPECT_EQ(r.job_id(), "j1");
  EXPECT_EQ(r.status(), wire::JOB_STATUS_COMPLETED) << r.error_message();
  EXPECT_EQ(r.result(),
            "MongoDB node stepDown başarılı. Çıktı: { ok: 1 }\nYeni Durum: { set: 'rs0', myState: "
            "2 }");
  // Fatal, because the checks below read the records of calls 0 and 1.
  ASSERT_EQ(Calls(), 2);
  const std::string args = Args(0);
  // The script path is the last argument and its middle part is not fixed, so the two ends are
  // compared separately.
  EXPECT_TRUE(args.starts_with("--nodb\n--quiet\n" + scripts_.path() + "/nw-mongosh-")) << args;
  EXPECT_TRUE(args.ends_with(".js\n")) << args;
  EXPECT_NE(Script(0).find(R"(db = connect("mongodb://db1:27018/admin");)"), std::string::npos);
  EXPECT_NE(Script(0).find("printjson(rs.stepDown(60, 10));"), std::string::npos);
  EXPECT_NE(Script(1).find("printjson(rs.status());"), std::string::npos);
  ExpectCredentialsHidden();
}

TEST_F(MongoJobsTest, StepDownFailures) {
  wire::MongoPromotePrimaryRequest request;
  request.set_node_hostname("db1");
  request.set_port(27018);

  Mode("not_primary");
  auto r = PromoteMongoToPrimary(platform::RealEnv(), cfg_, timings_, request);
  EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
  EXPECT_EQ(r.error_message(),
            "MongoDB primary promotion başarısız: bu node primary değil, stepDown işlemi "
            "yapılamaz: exit status 1");
  EXPECT_EQ(r.result(), "");
  EXPECT_EQ(Calls(), 1);  // no status check after a failure

  // The step down has already happened when the status call fails, so the job still counts as
  // completed and the result keeps the first output.
  Mode("status_fails");
  r = PromoteMongoToPrimary(platform::RealEnv(), cfg_, timings_, request);
  EXPECT_EQ(r.status(), wire::JOB_STATUS_COMPLETED);
  EXPECT_EQ(r.result(),
            "MongoDB node stepDown tamamlandı, ancak durum kontrolü başarısız: { ok: 1 }");
  // The records add up over both runs, so this also covers the scripts of the failed calls.
  ExpectCredentialsHidden();

  // A script whose write failed after the file was made (a full disk) is
  // removed too: it may hold the password.
  struct FullDisk final : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    // Half of the data really reaches the disk before the error is returned, so the job sees a
    // failure while a partial script exists.
    Status CreateFileIn(const std::string& dir, const std::string& name, const std::string& data,
                        uint32_t mode) override {
      (void)target().CreateFileIn(dir, name, data.substr(0, data.size() / 2), mode);
      return Fail(Error::Io("write " + dir + "/" + name + ": No space left on device"));
    }
  } full_disk(platform::RealEnv());
  // Earlier runs are already counted, so an unchanged number shows that mongosh was not started
  // with the broken script.
  const int calls = Calls();
  r = PromoteMongoToPrimary(full_disk, cfg_, timings_, request);
  EXPECT_EQ(r.status(), wire::JOB_STATUS_FAILED);
  EXPECT_NE(r.error_message().find("No space left on device"), std::string::npos);
  EXPECT_EQ(Calls(), calls);
  EXPECT_TRUE(platform::RealEnv().ListDir(scripts_.path())->empty());
}

TEST_F(MongoJobsTest, FreezeThroughTheCommand) {
  struct Case {
    const char* command;
    int seconds;
  };
  int call = 0;
  // A missing, non-numeric or too large number of seconds falls back to 60, while 120 is taken as
  // given.
  for (const Case c : {Case{"rs.freeze(120)", 120}, Case{"rs.freeze()", 60},
                       Case{"rs.freeze(abc)", 60}, Case{"rs.freeze(99999999999)", 60}}) {
    SCOPED_TRACE(c.command);
    reporter::RecordingSink sink;
    wire::Query q;
    q.set_query_id("q9");
    q.set_command(c.command);
    reporter::CommandContext ctx{q, cfg_, platform::RealEnv(), sink};
    FreezeHandler(timings_, [] { return std::string(); })(ctx);
    ASSERT_EQ(sink.sent.size(), 1u);
    auto answer = reporter::AnswerJson(sink.sent[0]);
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["message"], "MongoDB node freeze başarılı (" + std::to_string(c.seconds) +
                                     " saniye). Çıktı: { ok: 1 }\nYeni Durum: { set: 'rs0', "
                                     "myState: 2 }");
    EXPECT_FALSE(answer.contains("error"));
    EXPECT_NE(Script(call).find("printjson(rs.freeze(" + std::to_string(c.seconds) + "));"),
              std::string::npos);
    // Every freeze is followed by a status call, so the freeze scripts of the four cases are calls
    // 0, 2, 4 and 6.
    call += 2;
  }
  ExpectCredentialsHidden();
}

TEST_F(MongoJobsTest, StepDownOnlyOnAPrimary) {
  reporter::RecordingSink sink;
  wire::Query q;
  q.set_query_id("q3");
  q.set_command("rs.stepDown()");
  reporter::CommandContext ctx{q, cfg_, platform::RealEnv(), sink};
  // The callback supplies the node's role. Anything but PRIMARY is answered before mongosh starts,
  // which the zero calls below confirm.
  StepDownHandler(timings_, {}, [] { return std::string("SECONDARY"); })(ctx);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(reporter::AnswerJson(sink.sent[0]),
            (nlohmann::json{{"status", "error"},
                            {"message",
                             "StepDown komutu sadece PRIMARY node'da çalışır, mevcut node "
                             "durumu: SECONDARY"}}));
  EXPECT_EQ(Calls(), 0);

  // Here the callback says PRIMARY but the server refuses, so the handler must also report a
  // failure that comes from the job itself.
  Mode("not_primary");
  sink.sent.clear();
  StepDownHandler(timings_, {}, [] { return std::string("PRIMARY"); })(ctx);
  ASSERT_EQ(sink.sent.size(), 1u);
  auto failed = reporter::AnswerJson(sink.sent[0]);
  EXPECT_EQ(failed["status"], "error");
  // A failed job puts its text under "error" and leaves "message" empty, while the refusal by role
  // above uses "message" and has no "error" member.
  EXPECT_EQ(failed["message"], "");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with(
      "MongoDB primary promotion başarısız: bu node primary değil"));
}

TEST(MongoJobScript, NoCredentialsWithoutAuthAndQuotedTexts) {
  config::MongoConfig plain;
  // The host h"x is escaped inside the connect string, and without Auth no db.auth line is written
  // between connect and the command.
  EXPECT_EQ(MongoshScript(plain, "h\"x", 1, "rs.status()"),
            "db = connect(\"mongodb://h\\\"x:1/admin\");\nprintjson(rs.status());\n");
  config::MongoConfig port;
  port.Port = "abc";
  // A port that is not a number gives MongoDB's default port.
  EXPECT_EQ(MongoPort(port), 27017);
  port.Port = "27019";
  EXPECT_EQ(MongoPort(port), 27019);
}

}  // namespace
}  // namespace nodewarden::engine::mongo
