// The real executable answered commands that name a kernel file or a FIFO
// and still stops at once: such a read once held the command listener, and
// with it the stop, for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "devserver/dev_server.hpp"

namespace fs = std::filesystem;

namespace nodewarden {
namespace {

using namespace std::chrono_literals;

// Gives each test its own directory tree with a copy of the agent in bin and a separate work
// directory to run it from. The process id and test name in the path keep parallel runs apart.
class OutsideFileBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("NW_BINARY_DIR");
    // Must come before bin is used, as a path cannot be built from a null pointer. A fatal failure
    // in SetUp also skips the test body.
    ASSERT_NE(bin, nullptr) << "run through ctest";
    dir_ = fs::temp_directory_path() /
           ("nw-outside-bin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    exe_ = dir_ / "bin" / "nodewarden-agent";
    fs::copy_file(fs::path(bin) / "nodewarden-agent", exe_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(OutsideFileBinary, CommandsNamingAKernelFileOrAFifoDoNotHoldTheStop) {
  devserver::DevServer server;
  ASSERT_TRUE(server.Start().has_value());
  // No database on this port: the agent registers with a failed test.
  std::ofstream(dir_ / "bin" / "agent.yml")
      << "name: Test\npostgresql:\n  host: 127.0.0.1\n  port: \"1\"\ngrpc:\n  server_address: "
      << server.address() << "\n";
  const std::string fifo = (dir_ / "work" / "postgresql.conf").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and this test never opens one
  // for writing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const std::string command :
       {std::string("analyze_postgres_log|/proc/kmsg|1"), "read_postgres_config|" + fifo}) {
    SCOPED_TRACE(command);
    // Taken before the fork, so records left by the previous agent cannot count for this one. If
    // one stream has connected so far, this run waits for stream 2 or later and asks with id
    // "q-2".
    const int stream = server.connects() + 1;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // execl returns only when it fails; _exit then ends the child at once, so it never runs on
    // into the parent's part of the test.
    if (pid == 0) {
      ::chdir((dir_ / "work").c_str());
      ::execl(exe_.c_str(), exe_.c_str(), "-platform", "postgres", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool registered = server.WaitFor(
        [&] {
          for (const auto& r : server.StreamRecords()) {
            if (r.stream >= stream && r.message.has_agent_info()) return true;
          }
          return false;
        },
        20s);
    // Not an ASSERT: the agent must still be stopped and reaped below when it did not register.
    EXPECT_TRUE(registered);
    if (registered) {
      const std::string id = "q-" + std::to_string(stream);
      ASSERT_TRUE(server.SendQuery(id, command, ""));
      // The answer is an error, sent at once.
      EXPECT_TRUE(server.WaitFor(
          [&] {
            for (const auto& m : server.StreamMessages()) {
              if (m.has_query_result() && m.query_result().query_id() == id) return true;
            }
            return false;
          },
          10s));
    }

    ::kill(pid, SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the agent still runs, so the loop polls every 20 ms.
    // Past 2 s the agent is killed and reaped by a blocking wait, which leaves no process behind
    // for the next command. The exit status is not judged, only the time.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() - asked > 2s) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the agent did not end within 2 s of SIGTERM";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
}

}  // namespace
}  // namespace nodewarden
