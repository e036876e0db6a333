// nodewarden-devserver: a small AgentService peer for demos. It prints every
// message and call it sees and takes operator commands on standard input.

#include <google/protobuf/util/json_util.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire.hpp"
#include "devserver/dev_server.hpp"

namespace nodewarden::devserver {
namespace {

// Run prints this to standard output for --help, and to standard error after a bad flag. The flag
// names here are plain text, so a flag added to ParseArgs or to the table in ThresholdSetter has
// to be added here by hand.
constexpr const char* kUsage = R"(usage: nodewarden-devserver [flags]
  --listen host:port              address to serve (default 127.0.0.1:50051)
  --refuse-node-reports           node report calls fail with UNIMPLEMENTED
  --node-report-status TEXT       status of accepted node reports (default ok)
  --thresholds FILE.json          ThresholdSettings as JSON
  --cpu-threshold N               --memory-threshold N      --disk-threshold N
  --slow-query-threshold-ms N     --connection-threshold N
  --replication-lag-threshold N   --blocking-query-threshold-ms N
  --empty-thresholds              answer GetThresholdSettings without settings
  --record FILE                   append every event as a JSON line
  --quiet                         do not print messages
  --max-receive-mb N              accept messages up to N MiB (default: the RPC library's 4)
  --brief-results                 show and record query results as size, status and count
)";

// Text for the help command, also printed after kUsage by --help. RunCommand does the parsing
// itself, so the two must be kept in step.
constexpr const char* kCommands = R"(commands:
  query <id> <database|-> <command text...>   send a query on the current stream
  metrics [agent_id]                          send a metrics request
  end                                         end the current stream normally
  end error <message...>                      end it with UNAVAILABLE and the message
  refuse on|off                               refuse node report calls or not
  refuse connect on|off                       fail new Connect calls with UNAVAILABLE or not
  help                                        this text
  quit                                        stop the server and exit
)";

// What ParseArgs hands to Run. The quiet flag stays outside the server options because Run turns
// it into the echo pointer before it builds the server.
struct CliOptions {
  DevServerOptions server;
  bool quiet = false;
};

// Parses the whole of text as a T. The flag name is used only in the error message.
template <typename T>
Expected<T> ParseNumber(std::string_view flag, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: from_chars stops without error at the first character it cannot use, so
  // "80%" parses as 80 with end left at the percent sign. A value too large for T sets ec, so
  // 3000000000 is refused for an int32_t flag.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(
        Error::Invalid(std::string(flag) + ": not a number: \"" + std::string(text) + "\""));
  }
  return value;
}

// Reads the file in one go and converts it from JSON. ParseArgs calls this while reading flags, so
// an unreadable or malformed file stops the program before the server is created.
Expected<wire::ThresholdSettings> ReadThresholds(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Error::Io("cannot read " + path + ": " + ErrnoText(errno)));
  std::stringstream text;
  text << in.rdbuf();
  wire::ThresholdSettings settings;
  auto status = google::protobuf::util::JsonStringToMessage(text.str(), &settings);
  if (!status.ok()) {
    return Fail(
        Error::Invalid(path + ": not ThresholdSettings JSON: " + std::string(status.message())));
  }
  return settings;
}

using Setters = std::vector<std::function<void(wire::ThresholdSettings&)>>;
using ThresholdFlag = Status (*)(const std::string& flag, const std::string& text, Setters& out);

// One instance per type and setter pair, so that every threshold flag shares a single function
// pointer type. It parses the value at once, to report errors early, but only queues the
// assignment in out.
template <typename T, void (wire::ThresholdSettings::*kSet)(T)>
Status SetThreshold(const std::string& flag, const std::string& text, Setters& out) {
  auto n = ParseNumber<T>(flag, text);
  if (!n) return Fail(n.error());
  // The number is captured by copy because the closure runs after the argument loop, when n is
  // gone.
  out.push_back([v = *n](wire::ThresholdSettings& t) { (t.*kSet)(v); });
  return {};
}

// The parser of a single-threshold flag, or none for any other flag.
std::optional<ThresholdFlag> ThresholdSetter(const std::string& flag) {
  using S = wire::ThresholdSettings;
  // The template type must match the parameter type of the generated setter, since it also decides
  // which values ParseNumber accepts: 0.5 passes for a double flag and fails for an integer one.
  static const std::pair<const char*, ThresholdFlag> kFlags[] = {
      {"--cpu-threshold", &SetThreshold<double, &S::set_cpu_threshold>},
      {"--memory-threshold", &SetThreshold<double, &S::set_memory_threshold>},
      {"--disk-threshold", &SetThreshold<double, &S::set_disk_threshold>},
      {"--slow-query-threshold-ms", &SetThreshold<int64_t, &S::set_slow_query_threshold_ms>},
      {"--connection-threshold", &SetThreshold<int32_t, &S::set_connection_threshold>},
      {"--replication-lag-threshold", &SetThreshold<int32_t, &S::set_replication_lag_threshold>},
      {"--blocking-query-threshold-ms",
       &SetThreshold<int64_t, &S::set_blocking_query_threshold_ms>},
  };
  for (const auto& [name, parse] : kFlags) {
    if (flag == name) return parse;
  }
  return std::nullopt;
}

// Turns the arguments into options and stops at the first error. Threshold values are gathered
// during the loop and merged after it, so the order of --thresholds and the single flags does not
// matter.
Expected<CliOptions> ParseArgs(const std::vector<std::string>& args) {
  CliOptions cli;
  cli.server.listen_address = "127.0.0.1:50051";
  std::optional<wire::ThresholdSettings> file_thresholds;
  Setters flag_thresholds;
  bool any_threshold_flag = false;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first equals sign, so "--record=a=b" gives the flag "--record" and the value
    // "a=b".
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Fetches the value of the current flag. Without an inline value it takes the next argument
    // and advances i, so the loop does not read that argument as a flag. Call it at most once per
    // flag.
    auto value = [&]() -> Expected<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Fail(Error::Invalid(flag + " needs a value"));
      return args[++i];
    };
    Status st;
    if (flag == "--listen") {
      auto v = value();
      if (!v) return Fail(v.error());
      if (v->find(':') == std::string::npos)
        return Fail(Error::Invalid("--listen wants host:port"));
      cli.server.listen_address = *v;
    } else if (flag == "--refuse-node-reports") {
      cli.server.refuse_node_reports = true;
    } else if (flag == "--node-report-status") {
      auto v = value();
      if (!v) return Fail(v.error());
      cli.server.node_report_status = *v;
    } else if (flag == "--thresholds") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto t = ReadThresholds(*v);
      if (!t) return Fail(t.error());
      file_thresholds = *t;
    } else if (flag == "--empty-thresholds") {
      cli.server.answer_without_thresholds = true;
    } else if (flag == "--record") {
      auto v = value();
      if (!v) return Fail(v.error());
      cli.server.record_path = *v;
    } else if (flag == "--quiet") {
      cli.quiet = true;
    } else if (flag == "--max-receive-mb") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto n = ParseNumber<int>(flag, *v);
      if (!n) return Fail(n.error());
      // The upper bound keeps the shift below inside an int: 2047 << 20 is 2146435072, while 2048
      // << 20 would be 2147483648, one more than a 32-bit int holds.
      if (*n < 1 || *n > 2047) return Fail(Error::Invalid("--max-receive-mb wants 1 to 2047"));
      cli.server.max_receive_bytes = *n << 20;
    } else if (flag == "--brief-results") {
      cli.server.brief_results = true;
    } else if (auto setter = ThresholdSetter(flag)) {
      auto v = value();
      if (!v) return Fail(v.error());
      st = (*setter)(flag, *v, flag_thresholds);
      any_threshold_flag = true;
    } else {
      return Fail(Error::Invalid("unknown flag " + flag));
    }
    if (!st) return Fail(st.error());
  }

  // Single flags override the file, field by field.
  if (file_thresholds || any_threshold_flag) {
    // Starts from the file's settings or from an empty message, then runs the queued setters in
    // argument order, so a repeated flag keeps its last value. With a file that sets the CPU
    // threshold to 90 and "--cpu-threshold 70", the result is 70 and the file's other fields stay.
    wire::ThresholdSettings t = file_thresholds.value_or(wire::ThresholdSettings{});
    for (const auto& set : flag_thresholds) set(t);
    cli.server.thresholds = t;
  }
  return cli;
}

// Splits off up to max_words words at spaces and tabs, and puts what follows into rest when it is
// not null. The remainder keeps its inner spacing: with max_words 2, "q1 - SELECT  1" gives "q1",
// "-" and the rest "SELECT  1".
std::vector<std::string> Words(std::string_view line, size_t max_words, std::string* rest) {
  std::vector<std::string> words;
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip();
  while (i < line.size() && words.size() < max_words) {
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    words.emplace_back(line.substr(start, i - start));
    skip();
  }
  // Here i is at most line.size(), so substr is valid and yields an empty string when nothing is
  // left.
  if (rest) *rest = std::string(line.substr(i));
  return words;
}

// Joins the newline first so that the line goes out in one insertion, and flushes so that it shows
// at once even through a pipe.
void Say(const std::string& text) { std::cout << text + "\n" << std::flush; }

// Searches from the newest message back, so the latest agent_info wins. Returns an empty string
// when there is none.
std::string LastAgentId(const DevServer& server) {
  auto messages = server.StreamMessages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->has_agent_info()) return it->agent_info().agent_id();
  }
  return "";
}

// Runs one operator command; false on "quit".
bool RunCommand(DevServer& server, std::string_view line) {
  std::string rest;
  auto head = Words(line, 1, &rest);
  // A blank line is ignored, and this check also makes head[0] valid below.
  if (head.empty()) return true;
  const std::string& cmd = head[0];
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    std::cout << kCommands << std::flush;
  } else if (cmd == "query") {
    std::string text;
    auto w = Words(rest, 2, &text);
    if (w.size() < 2 || text.empty()) {
      Say("usage: query <id> <database|-> <command text...>");
      return true;
    }
    // The dash stands for no database, because a word split at spaces cannot be empty.
    std::string database = w[1] == "-" ? "" : w[1];
    Say(server.SendQuery(w[0], text, database) ? "query " + w[0] + " sent"
                                               : "no open stream: query not sent");
  } else if (cmd == "metrics") {
    auto w = Words(rest, 1, nullptr);
    // Without an argument the request goes to the agent that last introduced itself.
    std::string agent_id = w.empty() ? LastAgentId(server) : w[0];
    Say(server.SendMetricsRequest(agent_id) ? "metrics request sent"
                                            : "no open stream: metrics request not sent");
  } else if (cmd == "end") {
    std::string message;
    // For "end error disk full", w holds "error" and message holds "disk full".
    auto w = Words(rest, 1, &message);
    if (!server.StreamOpen()) {
      Say("no open stream");
    } else if (w.empty()) {
      server.EndStream(grpc::Status::OK);
      Say("ending the stream");
    } else if (w[0] == "error") {
      server.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, message));
      Say("ending the stream with UNAVAILABLE");
    } else {
      Say("usage: end | end error <message...>");
    }
  } else if (cmd == "refuse") {
    auto w = Words(rest, 2, nullptr);
    const bool connect = !w.empty() && w[0] == "connect";
    // Dropping the word leaves both forms with a lone on or off, so one check serves them: "refuse
    // connect" alone leaves no words and gets the usage line.
    if (connect) w.erase(w.begin());
    if (w.size() != 1 || (w[0] != "on" && w[0] != "off")) {
      Say("usage: refuse [connect] on|off");
    } else if (connect) {
      server.SetRefuseConnect(w[0] == "on");
      Say(w[0] == "on" ? "Connect calls refused" : "Connect calls accepted");
    } else {
      server.SetRefuseNodeReports(w[0] == "on");
      Say(w[0] == "on" ? "node reports refused" : "node reports accepted");
    }
  } else {
    Say("unknown command \"" + cmd + "\"; try help");
  }
  return true;
}

// Parses the flags, starts the server, then waits on signals and standard input in one poll loop
// until a signal or quit. Bad arguments return 2 and a failed start returns 1.
int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before parsing, so help works even next to an invalid flag.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n" << kCommands;
      return 0;
    }
  }
  auto cli = ParseArgs(args);
  if (!cli) {
    std::cerr << "nodewarden-devserver: " << cli.error().message() << "\n" << kUsage;
    return 2;
  }
  if (!cli->quiet) cli->server.echo = &std::cout;

  // Signals are read from a descriptor; block them before gRPC starts its
  // threads so that none of them takes the signal.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The descriptor only receives signals that are blocked; otherwise SIGINT or SIGTERM would take
  // its default action and kill the process before Shutdown.
  int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (sig_fd < 0) {
    std::cerr << "nodewarden-devserver: signalfd: " << ErrnoText(errno) << "\n";
    return 1;
  }

  DevServer server(cli->server);
  if (auto st = server.Start(); !st) {
    std::cerr << "nodewarden-devserver: " << st.error().message() << "\n";
    return 1;
  }
  Say("nodewarden-devserver listening on " + server.address() + " (type help for commands)");

  bool stdin_open = true;
  std::string pending;
  bool running = true;
  while (running) {
    // poll skips a negative descriptor. Once input has ended, -1 keeps it from reporting end of
    // file over and over and turning the loop into a busy one.
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "nodewarden-devserver: poll: " << ErrnoText(errno) << "\n";
      break;
    }
    // Checked before input, so a signal wins over commands that are waiting. The loop ends even if
    // the read below fails.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sig_fd, &info, sizeof info) == sizeof info) {
        Say(std::string("received ") + strsignal(static_cast<int>(info.ssi_signo)) + ", stopping");
      }
      break;
    }
    if (fds[1].revents & POLLNVAL) {
      stdin_open = false;  // no standard input at all
      continue;
    }
    // A hangup can arrive without POLLIN, and the read is what tells leftover data from end of
    // input.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        stdin_open = false;  // keep serving until a signal or quit
        continue;
      }
      // A read may end in the middle of a line, so "qu" waits here until "it" and a newline
      // arrive. One read may also bring several lines, which the loop below runs in order.
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // Testing running first means that lines after quit are not run.
      while (running && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Lines ending in CR LF would otherwise leave a carriage return on the last word, and
        // "quit" would not match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        running = RunCommand(server, line);
      }
    }
  }
  server.Shutdown();
  close(sig_fd);
  Say("nodewarden-devserver stopped");
  return 0;
}

}  // namespace
}  // namespace nodewarden::devserver

int main(int argc, char** argv) { return nodewarden::devserver::Run(argc, argv); }
