#include "reporter/reporter.hpp"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/logger.hpp"
#include "common/random.hpp"
#include "common/size_bounds.hpp"
#include "common/time_text.hpp"
#include "host/host.hpp"
#include "reporter/link_status.hpp"
#include "reporter/log_text.hpp"
#include "reporter/stream_handle.hpp"

namespace nodewarden::reporter {
namespace {

constexpr int kRegistrationAttempts = 3;
constexpr int kReconnectAttempts = 5;
constexpr double kReconnectDelayFactor = 1.5;

Error StoppedError() { return Error::Canceled("agent durduruluyor"); }

// The one-slot queue a registration sender puts its result into.
class SendSlot {
 public:
  void Put(Status result) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    filled_.Close();
  }
  // The result, or nullopt when `limit` passed on the clock of `env` (or
  // `stop` closed) first.
  std::optional<Status> WaitFor(platform::Env& env, Duration limit, StopSignal& stop) {
    // Either event ends the sleep below.
    const StopSignal::Link stop_wakes(stop, filled_);
    auto deadline = env.Now() + limit;
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (result_) return result_;
      }
      const auto now = env.Now();
      // A clock set back leaves at most the whole limit to wait.
      if (deadline - now > limit) deadline = now + limit;
      if (now >= deadline || stop.IsClosed()) return std::nullopt;
      env.SleepFor(deadline - now, &filled_);
    }
  }

 private:
  std::mutex mu_;
  std::optional<Status> result_;
  StopSignal filled_;  // closed by Put, and by the stop of a waiter
};

}  // namespace

Reporter::Reporter(const config::AgentConfig& cfg, platform::Env& env, Timings timings,
                   ReporterParts parts)
    : cfg_(cfg), env_(env), timings_(timings), parts_(std::move(parts)) {}

Reporter::~Reporter() { Disconnect(); }

std::string Reporter::hostName() {
  auto host = env_.HostName();
  return host ? *host : std::string();
}

std::string Reporter::localIP() { return host::GetLocalIP(env_); }

std::shared_ptr<Reporter::StreamHandle> Reporter::currentStream() {
  std::lock_guard lock(mu_);
  return stream_;
}

std::shared_ptr<grpc::Channel> Reporter::currentChannel() {
  std::lock_guard lock(mu_);
  return channel_;
}

std::string Reporter::currentPlatform() {
  std::lock_guard lock(mu_);
  return platform_;
}

bool Reporter::Wait(Duration d) { return env_.SleepFor(d, &stop_); }

Expected<bool> Reporter::waitForReady(const std::shared_ptr<grpc::Channel>& channel) {
  const std::string& address = cfg_.GRPC.ServerAddress;
  const auto deadline = std::chrono::system_clock::now() + timings_.connect_setup_timeout;
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return true;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        // The first connection attempt failed: refused, unreachable, bad name.
        return false;
      case GRPC_CHANNEL_SHUTDOWN:
        return Fail(Error::Connection(fmt::format("connection to {} shut down", address)));
      default:
        break;
    }
    if (stop_.IsClosed()) return Fail(StoppedError());
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return Fail(Error::Timeout(fmt::format("connection to {} not ready within {}", address,
                                             DurationText(timings_.connect_setup_timeout))));
    }
    // Short slices so that a stop is noticed while a connection attempt hangs.
    channel->WaitForStateChange(state, std::min<std::chrono::system_clock::time_point>(
                                           deadline, now + std::chrono::milliseconds(50)));
    state = channel->GetState(true);
  }
}

Status Reporter::Connect() {
  const std::string& address = cfg_.GRPC.ServerAddress;
  log::Logf("NodeWarden sunucusuna bağlanıyor: {}", address);
  if (address.empty()) {
    return Fail(Error::Invalid("empty server address").Wrap("gRPC bağlantısı kurulamadı"));
  }
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                           LinkChannelArguments(timings_));
  if (!channel) {
    return Fail(Error("channel could not be created").Wrap("gRPC bağlantısı kurulamadı"));
  }
  {
    std::lock_guard lock(mu_);
    channel_ = channel;
  }
  auto forget_channel = [&] {
    // The new channel goes away with the last reference; the previous
    // stream stays in place (already cancelled when we are reconnecting).
    std::lock_guard lock(mu_);
    if (channel_ == channel) channel_.reset();
  };
  auto ready = waitForReady(channel);
  if (!ready) {
    forget_channel();
    return Fail(ready.error().Wrap("stream bağlantısı kurulamadı"));
  }

  // On a channel whose attempt failed the call fails at once, and its status
  // is the only public account of why; should the channel have come up
  // meanwhile, the call is simply under way.
  auto handle = std::make_shared<StreamHandle>(channel, timings_.stream_write_timeout);
  if (!*ready && !handle->started()) {
    const grpc::Status status = handle->Finish();
    forget_channel();
    std::string text = fmt::format("connection to {} failed (TRANSIENT_FAILURE)", address);
    if (!status.error_message().empty()) text += ": " + status.error_message();
    return Fail(Error::Connection(std::move(text)).Wrap("stream bağlantısı kurulamadı"));
  }

  std::shared_ptr<StreamHandle> old;
  {
    std::lock_guard lock(mu_);
    if (disconnected_) {
      handle->Cancel();
      return Fail(StoppedError().Wrap("stream bağlantısı kurulamadı"));
    }
    old = std::exchange(stream_, handle);
    channel_ = channel;
  }
  if (old) old->Cancel();
  log::Logf("NodeWarden sunucusuna bağlandı: {}", address);
  return {};
}

Status Reporter::sendRegistration(const wire::AgentMessage& message) {
  auto handle = currentStream();
  if (!handle) return Fail(EndOfStreamError());
  auto slot = std::make_shared<SendSlot>();
  // The sender owns what it uses, so a late finish after we gave up is
  // harmless; Disconnect joins it.
  const bool started =
      sender_threads_.Start([handle, message, slot] { slot->Put(handle->Write(message)); });
  if (!started) return Fail(StoppedError());
  if (auto result = slot->WaitFor(env_, timings_.registration_send_timeout, stop_)) return *result;
  if (stop_.IsClosed()) return Fail(StoppedError());
  return Fail(Error::Timeout("agent bilgileri gönderimi zaman aşımına uğradı"));
}

Status Reporter::AgentRegistration(const std::string& test_result, const std::string& platform) {
  return registerAgent(test_result, platform, OnRetry::kReconnect);
}

Status Reporter::registerAgent(const std::string& test_result, const std::string& platform,
                               OnRetry on_retry) {
  const std::string host = hostName();
  const std::string ip = localIP();
  {
    std::lock_guard lock(mu_);
    platform_ = platform;
  }
  const bool auth = parts_.engine && parts_.engine->Auth();

  wire::AgentMessage message;
  auto* info = message.mutable_agent_info();
  info->set_key(cfg_.Key);
  info->set_agent_id("agent_" + host);
  info->set_hostname(host);
  info->set_ip(ip);
  info->set_platform(platform);
  info->set_auth(auth);
  info->set_test(test_result);
  info->set_postgres_user(cfg_.PostgreSQL.User);
  info->set_postgres_pass(cfg_.PostgreSQL.Pass);

  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kRegistrationAttempts; ++attempt) {
    if (stop_.IsClosed()) return Fail(StoppedError().Wrap("agent bilgileri gönderilemedi"));
    if (attempt > 1 && on_retry == OnRetry::kReconnect) {
      log::Logf("Stream bağlantısı yenileniyor (deneme {}/{})...", attempt, kRegistrationAttempts);
      if (auto r = reconnect(OnRetry::kSameStream); !r) {
        log::Logf("Stream yeniden bağlantı hatası: {}", r.error());
        Wait(Jittered(timings_, timings_.registration_connection_wait));
        continue;
      }
    }
    auto sent = sendRegistration(message);
    if (sent) {
      afterRegistration(platform);
      return {};
    }
    const Error err = sent.error();
    if (err.kind() == Error::Kind::kTimeout) {
      log::Log("Zaman aşımı nedeniyle stream yenileniyor...");
      Wait(Jittered(timings_, timings_.registration_timeout_pause));
    }
    last_error = err.Wrap("agent bilgileri gönderilemedi");
    log::Logf("Agent bilgisi gönderimi başarısız (deneme {}/{}): {}", attempt,
              kRegistrationAttempts, err);
    // The stream has ended (or the link broke under the send).
    if (err.kind() == Error::Kind::kConnection) {
      log::Log("Bağlantı hatası tespit edildi, yeniden bağlanılacak...");
      Wait(Jittered(timings_, timings_.registration_connection_wait));
    } else {
      Wait(Jittered(timings_, timings_.registration_retry_step * attempt));
    }
  }
  if (!last_error) last_error = StoppedError();
  return Fail(last_error->Wrap("agent bilgileri gönderilemedi"));
}

void Reporter::afterRegistration(const std::string& platform) {
  log::Logf("Agent bilgileri stream üzerinden gönderildi (Platform: {})", platform);

  bool start_listener = false;
  {
    std::lock_guard lock(mu_);
    if (!is_listening_ && !disconnected_) {
      is_listening_ = true;
      start_listener = true;
    }
  }
  if (start_listener) {
    if (listener_threads_.Start([this] { listenForCommands(); })) {
      log::Log("Sunucudan komut dinleme başlatıldı");
    } else {
      // No thread (stopping, or none to be had): a later registration may try again.
      std::lock_guard lock(mu_);
      is_listening_ = false;
    }
  }

  StartPeriodicReporting(timings_.report_interval, platform);

  if (parts_.engine) {
    if (auto st = SendNodeReport(); !st) {
      log::Logf("{} bilgileri gönderilemedi: {}", parts_.engine->Label(), st.error());
    }
  }

  if (!parts_.alarm_checks || !parts_.host) return;
  // A registration from the listener's reconnection can overlap this one;
  // the swap runs one at a time so exactly one monitor is left running.
  std::lock_guard serial(monitor_swap_mu_);
  std::unique_ptr<alarm::AlarmMonitor> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(alarm_monitor_);
  }
  if (previous) previous->Stop();
  previous.reset();
  auto channel = currentChannel();
  if (!channel) return;
  // The monitor fetches its thresholds before it returns; Disconnect cuts
  // that short.
  auto monitor = alarm::AlarmMonitor::NewAlarmMonitor(
      wire::AgentService::NewStub(channel), "agent_" + hostName(), platform, parts_.alarm_checks(),
      env_, *parts_.host, timings_, &stop_);
  std::lock_guard lock(mu_);
  // Disconnect may have run while the monitor fetched its thresholds.
  if (disconnected_) return;
  alarm_monitor_ = std::move(monitor);
  alarm_monitor_->Start();
}

Status Reporter::reconnect(OnRetry on_retry) {
  if (stop_.IsClosed()) return Fail(StoppedError());
  std::shared_ptr<StreamHandle> old;
  {
    std::lock_guard lock(mu_);
    old = stream_;
    channel_.reset();
  }
  if (old) old->Cancel();

  double delay_ms = static_cast<double>(timings_.reconnect_first_delay.count());
  std::optional<Error> last_error;
  bool connected = false;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    log::Logf("gRPC sunucusuna yeniden bağlanılıyor (deneme {}/{})...", attempt,
              kReconnectAttempts);
    auto st = Connect();
    if (st) {
      connected = true;
      break;
    }
    last_error = st.error();
    // The schedule grows from the plain delays; each wait is spread on its
    // own, and the line shows the wait that follows (none after the last).
    const bool waits = attempt < kReconnectAttempts;
    const Duration wait = Duration(std::llround(delay_ms));
    const Duration spread = waits ? Jittered(timings_, wait) : wait;
    const double shown_ms = spread == wait ? delay_ms : static_cast<double>(spread.count());
    log::Logf("Yeniden bağlantı başarısız ({}/{}): {}, {} saniye sonra tekrar denenecek", attempt,
              kReconnectAttempts, st.error(), NumberText(shown_ms / 1000.0));
    if (waits) {
      if (!Wait(spread)) return Fail(StoppedError());
      delay_ms *= kReconnectDelayFactor;
    }
  }
  if (!connected) return Fail(last_error->Wrap("maksimum yeniden bağlantı denemesi aşıldı"));

  const std::string platform = currentPlatform();
  if (auto r = registerAgent("reconnected", platform, on_retry); !r) {
    log::Logf("Agent yeniden kaydı başarısız: {}. Tekrar deneniyor...", r.error());
    Wait(Jittered(timings_, timings_.reregistration_wait));
    if (auto again = registerAgent("reconnected", platform, on_retry); !again) {
      return Fail(again.error().Wrap("agent yeniden kaydı başarısız"));
    }
  }

  {
    std::lock_guard lock(mu_);
    if (alarm_monitor_ && channel_) {
      alarm_monitor_->UpdateClient(wire::AgentService::NewStub(channel_));
      log::Log("Alarm monitörü client'ı yeniden bağlantı sonrası güncellendi");
    }
  }
  log::Logf("Yeniden bağlantı tamamlandı. Platform: {}", platform);
  return {};
}

void Reporter::Disconnect() {
  std::shared_ptr<StreamHandle> stream;
  std::shared_ptr<StopSignal> ticker;
  std::unique_ptr<alarm::AlarmMonitor> monitor;
  std::function<void()> interrupt;
  bool had_link = false;
  {
    std::lock_guard lock(mu_);
    if (disconnected_) return;
    disconnected_ = true;
  }
  stop_.Close();
  {
    std::lock_guard lock(mu_);
    is_listening_ = false;
    ticker = std::move(ticker_stop_);
    monitor = std::move(alarm_monitor_);
    interrupt = std::exchange(listener_interrupt_, nullptr);
    listener_interrupt_owner_ = nullptr;
    stream = std::move(stream_);
    had_link = stream != nullptr || channel_ != nullptr;
    channel_.reset();
    for (grpc::ClientContext* call : unary_calls_) call->TryCancel();
  }
  if (ticker) ticker->Close();
  // A long statement would hold the listener, and with it this join; a
  // probe on a stalled server would hold the reporting thread.
  if (interrupt) interrupt();
  if (parts_.engine) parts_.engine->Interrupt();
  if (monitor) monitor->Stop();
  if (stream) stream->Cancel();
  if (had_link) log::Log("GRPC bağlantısı kapatıldı");

  listener_threads_.CloseAndJoin();
  report_threads_.CloseAndJoin();
  sender_threads_.CloseAndJoin();
}

Status Reporter::Send(const wire::AgentMessage& message) {
  auto handle = currentStream();
  if (!handle) return Fail(EndOfStreamError());
  const size_t size = message.ByteSizeLong();
  if (size <= kMaxSendBytes || !message.has_query_result()) return handle->Write(message);
  // An answer the server would refuse: it gets an error answer in its place,
  // so the query is still answered and the stream lives on.
  const std::string& query_id = message.query_result().query_id();
  log::Logf(
      "Sorgu cevabı sunucu sınırını aşıyor ({} bayt, sınır {} bayt), yerine hata cevabı "
      "gönderiliyor (ID: {})",
      size, kMaxSendBytes, query_id);
  auto refusal = BuildQueryResultMessage(
      query_id, ErrorMap(fmt::format("Sorgu cevabı çok büyük: {} bayt, sunucuya gönderilebilecek "
                                     "sınır {} bayt",
                                     size, kMaxSendBytes)));
  if (!refusal) return Fail(refusal.error());
  if (auto st = handle->Write(*refusal); !st) return st;
  return Fail(Error::Invalid(fmt::format(
      "the answer of {} bytes is over the {}-byte limit; an error answer went in its place", size,
      kMaxSendBytes)));
}

}  // namespace nodewarden::reporter
