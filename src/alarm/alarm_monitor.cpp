/*
 * Runs a node's alarm checks on a timer and trades thresholds, alarm events and a version record
 * with the server over gRPC. One thread alternates between refreshing thresholds and running
 * checks, a second sends the version record, and short tasks follow a client change. Server calls
 * pass through unaryCall, which copies the shared client under mu_ and registers its context so
 * that Stop can cancel it. Checks call back through the CheckContext: thresholds() gives them the
 * current settings, and reportAlarm delivers their events on the check thread, retries included.
 */
#include "alarm/alarm_monitor.hpp"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <utility>

#include "alarm/alarm_text.hpp"
#include "common/logger.hpp"
#include "common/random.hpp"
#include "common/rpc_error.hpp"
#include "common/size_bounds.hpp"
#include "common/ticker.hpp"
#include "common/time_text.hpp"
#include "common/wire.hpp"

namespace nodewarden::alarm {
namespace {

// These counts include the first call, so 5 attempts mean at most 4 pauses between them.
constexpr int kThresholdAttempts = 5;
constexpr int kAlarmAttempts = 5;
constexpr int kVersionAttempts = 3;

using TimePoint = std::chrono::system_clock::time_point;

// What the version record names as the agent's own system and processor:
// those the binary was built for, so a Windows build reports "windows" and
// a Linux build does not claim to be one.
constexpr const char* BuildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

constexpr const char* BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// Clang also defines __GNUC__, so it has to be tested first; in the other order a clang build
// would report itself as g++.
std::string ToolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return fmt::format("msvc {}", _MSC_FULL_VER);
#else
  return "unknown";
#endif
}

}  // namespace

std::unique_ptr<AlarmMonitor> AlarmMonitor::NewAlarmMonitor(AgentServiceClient client,
                                                            std::string agent_id,
                                                            std::string platform,
                                                            std::optional<Checks> checks,
                                                            platform::Env& env, host::Host& host,
                                                            Timings timings, StopSignal* cancel) {
  std::unique_ptr<AlarmMonitor> monitor(new AlarmMonitor(std::move(client), std::move(agent_id),
                                                         std::move(platform), std::move(checks),
                                                         env, host, timings));
  {
    // The link is destroyed at the end of this block, so it covers the threshold fetch and nothing
    // after it. With a null `cancel` no link is made.
    std::optional<StopSignal::Link> link;
    if (cancel != nullptr) link.emplace(*cancel, monitor->stop_);
    monitor->updateThresholds();
  }
  // A closed signal alone would leave stopped_ false, and a later Start would still launch both
  // threads. Stop sets the flag, which turns Start into a no-op.
  if (monitor->stop_.IsClosed()) monitor->Stop();
  return monitor;
}

// context_ is built before mu_, client_ and thresholds_, which its two callbacks use. That works
// because the CheckContext constructor only stores the callbacks; calling one there would touch
// members that do not exist yet. It also takes the member agent_id_, as the parameter has been
// moved from by then.
AlarmMonitor::AlarmMonitor(AgentServiceClient client, std::string agent_id, std::string platform,
                           std::optional<Checks> checks, platform::Env& env, host::Host& host,
                           Timings timings)
    : agent_id_(std::move(agent_id)),
      platform_(std::move(platform)),
      checks_(std::move(checks)),
      env_(env),
      host_(host),
      timings_(timings),
      context_(
          agent_id_, env, stop_, [this] { return thresholds(); },
          [this](const AlarmEvent& event) { return reportAlarm(event); }),
      client_(std::move(client)),
      check_interval_(timings.alarm_check_interval) {}

AlarmMonitor::~AlarmMonitor() { Stop(); }

void AlarmMonitor::Start() {
  {
    // Both threads are created under mu_, so a concurrent Stop finds either both of them or
    // neither. The check loop may wait briefly for this lock when it reads check_interval_.
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    loop_thread_ = std::thread([this] { monitorLoop(); });
    version_thread_ = std::thread([this] { reportAgentVersion(); });
  }
  log::Log("Alarm monitörü başlatıldı");
}

void AlarmMonitor::Stop() {
  bool was_started = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    was_started = started_;
    // The signal closes before Interrupt runs, so a check that registers its interrupt later is
    // turned away by SetInterrupt, while one registered earlier is interrupted below. Cancelling
    // under mu_ also pairs with unaryCall, which tests stopped_ and adds its context in one locked
    // step.
    stop_.Close();
    for (grpc::ClientContext* call : calls_) call->TryCancel();
    // A stalled database would otherwise hold the join below.
    context_.Interrupt();
  }
  if (was_started) log::Log("Alarm monitörü durduruldu");
  // The threads are only set under mu_ before stopped_, so no one else
  // touches them now.
  if (loop_thread_.joinable()) loop_thread_.join();
  if (version_thread_.joinable()) version_thread_.join();
  // The joins run with mu_ released, because the threads being joined take it in client(),
  // thresholds() and unaryCall and would otherwise deadlock. tasks_ comes last since the loop
  // thread can still add a task from reportAlarm until it has ended.
  tasks_.CloseAndJoin();
}

void AlarmMonitor::UpdateClient(AgentServiceClient client) {
  {
    std::lock_guard lock(mu_);
    // A call in flight holds its own shared_ptr to the old client, so the swap does not destroy
    // the stub under it.
    client_ = std::move(client);
  }
  log::Log("AlarmMonitor client'ı güncellendi");
  // Each UpdateClient call starts its own task, so two quick calls lead to two fetches.
  tasks_.Start([this] {
    if (!wait(timings_.alarm_update_client_delay)) return;
    log::Log("Bağlantı yenileme sonrası threshold'lar yeniden alınıyor...");
    updateThresholds();
  });
}

void AlarmMonitor::SetCheckInterval(Duration interval) {
  std::lock_guard lock(mu_);
  check_interval_ = interval;
}

void AlarmMonitor::monitorLoop() {
  Duration interval;
  {
    std::lock_guard lock(mu_);
    interval = check_interval_;
  }
  // Random first ticks keep a fleet restarted together from checking and
  // refreshing together ever after.
  const TimePoint start = env_.Now();
  Ticker checks(start, interval, FirstTick(timings_, interval));
  Ticker refresh(start, timings_.alarm_threshold_refresh,
                 FirstTick(timings_, timings_.alarm_threshold_refresh));
  while (!stop_.IsClosed()) {
    const TimePoint now = env_.Now();
    checks.Clamp(now);
    refresh.Clamp(now);
    const bool refresh_due = refresh.Due(now);
    const bool checks_due = checks.Due(now);
    // When both are due the earlier tick goes first, and a tie goes to the refresh. With refresh
    // due at 10:00:00, checks at 10:00:05 and the clock at 10:00:07, this pass refreshes and the
    // next one runs the checks. Doing one job per pass lets the loop look at stop_ and the clock
    // in between.
    if (refresh_due && (!checks_due || refresh.next() <= checks.next())) {
      refresh.Take(now);
      log::Log("Threshold değerleri güncelleniyor...");
      updateThresholds();
    } else if (checks_due) {
      checks.Take(now);
      log::Logf("Periyodik alarm kontrolü yapılıyor (interval: {})", DurationText(interval));
      checkAlarms();
    } else if (!env_.SleepFor(std::min(checks.next(), refresh.next()) - now, &stop_)) {
      break;
    }
  }
}

void AlarmMonitor::reportAgentVersion() {
  // The ticker is set up before the first send, so time spent on that send and its retries counts
  // toward the wait for the next one.
  Ticker ticks(env_.Now(), timings_.alarm_version_interval,
               FirstTick(timings_, timings_.alarm_version_interval));
  sendVersionInfo();
  while (!stop_.IsClosed()) {
    const TimePoint now = env_.Now();
    ticks.Clamp(now);
    if (ticks.Due(now)) {
      ticks.Take(now);
      sendVersionInfo();
    } else if (!env_.SleepFor(ticks.next() - now, &stop_)) {
      break;
    }
  }
}

void AlarmMonitor::checkAlarms() {
  if (!checks_) {
    log::Logf("Bilinmeyen platform: {}", platform_);
    return;
  }
  // A stop does not cut this list short: a check with long work has to look at ctx.stop() itself,
  // and an event it still tries to send is refused by unaryCall.
  for (const auto& check : *checks_) check->Run(context_);
}

template <typename Call>
Status AlarmMonitor::unaryCall(Duration deadline, Call&& call) {
  // Works on a copy of the client, so UpdateClient need not wait for the call to finish.
  AgentServiceClient stub = client();
  if (!stub) return Fail(Error::Connection("no server connection"));
  grpc::ClientContext context;
  // gRPC measures this deadline against the real clock, so it is not taken from env_, whose time
  // may be a fake one.
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  {
    std::lock_guard lock(mu_);
    // Test and insert share one lock with Stop: a call is either refused here or already in calls_
    // when Stop cancels them. Split apart, a call could slip in between and hold up the join until
    // its deadline.
    if (stopped_) return Fail(Error::Canceled("alarm monitor stopped"));
    calls_.insert(&context);
  }
  const grpc::Status status = call(*stub, &context);
  {
    std::lock_guard lock(mu_);
    // The context lives on this stack frame, so it must leave calls_ before the return, or Stop
    // would cancel a dead object.
    calls_.erase(&context);
  }
  if (!status.ok()) return Fail(RpcError(status));
  return {};
}

bool AlarmMonitor::wait(Duration d) { return env_.SleepFor(d, &stop_); }

bool AlarmMonitor::callWithRetries(int attempts, Duration step, std::string_view failed,
                                   const std::function<Status()>& call) {
  // The pause grows linearly: with 5 attempts it is 1, 2, 3 and 4 times `step`, 10 steps in total,
  // and the last failure returns without a pause.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto st = call();
    if (st) return true;
    // Cancelled by Stop: no retry will follow, so none is announced.
    if (stop_.IsClosed()) return false;
    const Error& err = st.error();
    if (attempt == attempts || !IsUnreachable(err)) {
      log::Logf("{} (son deneme {}/{}): {}", failed, attempt, attempts, err);
      return false;
    }
    const Duration pause = step * attempt;
    log::Logf("{} (deneme {}/{}): {}. {} sonra tekrar denenecek...", failed, attempt, attempts, err,
              DurationText(pause));
    if (!wait(pause)) return false;
  }
  // Reached only when `attempts` is below 1.
  return false;
}

void AlarmMonitor::updateThresholds() {
  wire::GetThresholdSettingsRequest request;
  request.set_agent_id(agent_id_);
  wire::GetThresholdSettingsResponse response;
  const bool ok = callWithRetries(kThresholdAttempts, timings_.alarm_threshold_retry_step,
                                  "Threshold değerleri alınamadı", [&] {
                                    // The response is shared by all attempts, so it is emptied
                                    // before each one.
                                    response.Clear();
                                    return unaryCall(timings_.alarm_threshold_deadline,
                                                     [&](auto& stub, grpc::ClientContext* ctx) {
                                                       return stub.GetThresholdSettings(
                                                           ctx, request, &response);
                                                     });
                                  });
  if (!ok) return;  // the previous thresholds stay in force
  // An answer without settings leaves every threshold unset.
  std::shared_ptr<const ThresholdSettings> settings;
  if (response.has_settings())
    settings = std::make_shared<const ThresholdSettings>(response.settings());
  {
    std::lock_guard lock(mu_);
    // Only the pointer is swapped and the settings behind it are const, so a check that already
    // took the old pointer keeps one consistent set for its whole run.
    thresholds_ = settings;
  }
  // The default instance serves the log line alone; thresholds_ stays null when the answer had no
  // settings.
  const ThresholdSettings& t = settings ? *settings : ThresholdSettings::default_instance();
  log::Logf(
      "Threshold değerleri güncellendi: CPU={:.2f}%, Memory={:.2f}%, Disk={:.2f}%, SlowQuery={}ms, "
      "Connection={}, ReplicationLag={}, BlockingQuery={}ms",
      t.cpu_threshold(), t.memory_threshold(), t.disk_threshold(), t.slow_query_threshold_ms(),
      t.connection_threshold(), t.replication_lag_threshold(), t.blocking_query_threshold_ms());
}

// Unlike callWithRetries, this retries after any error of the call. The request is built once, so
// every attempt carries the same event id, even if the server took an earlier one and only its
// answer was lost.
Status AlarmMonitor::reportAlarm(const AlarmEvent& event) {
  wire::ReportAlarmRequest request;
  request.set_agent_id(agent_id_);
  *request.add_events() = event;
  // A retry would only be refused again.
  if (auto st = CheckSendSize(request, "ReportAlarmRequest"); !st) {
    return Fail(st.error().Wrap("alarm gönderilemedi"));
  }
  int refresh_count = 0;  // connectionRefreshCount
  for (int attempt = 1;; ++attempt) {
    wire::ReportAlarmResponse response;
    auto st = unaryCall(timings_.alarm_report_deadline, [&](auto& stub, grpc::ClientContext* ctx) {
      return stub.ReportAlarm(ctx, request, &response);
    });
    if (st) {
      log::Logf("Alarm raporu gönderildi, yanıt: {} (deneme {}/{})", response.status(), attempt,
                kAlarmAttempts);
      return {};
    }
    const Error& err = st.error();
    const std::string context =
        fmt::format("alarm gönderilemedi (deneme {}/{})", attempt, kAlarmAttempts);
    if (attempt == kAlarmAttempts) return Fail(err.Wrap(context));
    log::Logf("Alarm gönderimi başarısız (deneme {}/{}): {}. Yeniden deneniyor...", attempt,
              kAlarmAttempts, err);
    Duration pause = timings_.alarm_report_retry_wait;
    if (IsUnreachable(err)) {
      if (refresh_count == 0) {
        log::Log("Bağlantı hatası nedeniyle gRPC client yenileniyor...");
        // Only a note in the log: the client itself stays as it is.
        tasks_.Start([this] {
          wait(timings_.alarm_refresh_note_delay);
          log::Log("gRPC client yenileme işlemi tamamlandı");
        });
      }
      // Flips between 0 and 1, so the note is logged on the first and third unreachable failure,
      // not on the second and fourth.
      refresh_count = (refresh_count + 1) % 2;
      // Doubles with the attempt number: 1, 2, 4 and 8 times the base after attempts 1 to 4. Other
      // errors keep the fixed wait set above.
      pause = timings_.alarm_report_retry_base * (1 << (attempt - 1));
      log::Logf("Yeniden deneme için {} bekleniyor...", DurationText(pause));
    }
    // A stop ends the loop here, and the caller gets the error of the last call.
    if (!wait(pause)) return Fail(err.Wrap(context));
  }
}

void AlarmMonitor::sendVersionInfo() {
  wire::ReportVersionRequest request;
  request.set_agent_id(agent_id_);
  wire::AgentVersionInfo* info = request.mutable_version_info();
  info->set_version(kAgentVersion);
  info->set_platform(BuildOS());
  info->set_architecture(BuildArch());
  auto host = env_.HostName();
  // An unreadable host name or kernel release becomes "unknown" and does not hold back the record.
  info->set_hostname(host ? *host : "unknown");
  // getOSVersion
  auto release = host_.KernelRelease();
  info->set_os_version(release ? *release : "unknown");
  // The wire field is called go_version, but it carries the C++ compiler of this build.
  info->set_go_version(ToolchainVersion());
  // Must follow the setters above: a text set after this would go out unbounded.
  BoundTextFields(*info);

  wire::ReportVersionResponse response;
  const bool ok = callWithRetries(
      kVersionAttempts, timings_.alarm_version_retry_step, "Versiyon bilgisi gönderilemedi", [&] {
        response.Clear();
        return unaryCall(timings_.alarm_version_deadline,
                         [&](auto& stub, grpc::ClientContext* ctx) {
                           return stub.ReportVersion(ctx, request, &response);
                         });
      });
  if (ok) log::Logf("Versiyon bilgisi başarıyla gönderildi: {}", response.status());
}

std::shared_ptr<const ThresholdSettings> AlarmMonitor::thresholds() const {
  std::lock_guard lock(mu_);
  return thresholds_;
}

AgentServiceClient AlarmMonitor::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

}  // namespace nodewarden::alarm
