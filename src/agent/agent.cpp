/*
 * Connects the reporter, tests the engine, registers with the result and then leaves one
 * collection to a background thread. The mutex guards only the stop flag and the thread handle, so
 * neither network calls nor joins run under it.
 */
#include "agent/agent.hpp"

#include <utility>

#include "common/logger.hpp"

namespace nodewarden::lifecycle {

Agent::Agent(const config::AgentConfig& cfg, std::shared_ptr<engine::Engine> engine,
             reporter::Reporter& reporter)
    : cfg_(cfg), engine_(std::move(engine)), reporter_(reporter) {}

Agent::~Agent() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Whoever moves the handle out joins it; a later caller finds it empty, so Stop followed by
    // destruction joins once.
    t = std::move(collect_thread_);
  }
  if (t.joinable()) t.join();
}

void Agent::SetPlatform(std::string platform) {
  platform_ = std::move(platform);
  log::Logf("Agent platformu ayarlandı: {}", platform_);
}

Status Agent::Start() {
  log::Logf("Agent başlatılıyor: {} (Platform: {})", cfg_.Name, platform_);
  if (auto st = reporter_.Connect(); !st) return st;

  std::string test_result;
  if (engine_) {
    test_result = engine_->TestConnection();
    log::Logf("{} bağlantı testi sonucu: {}", engine_->Label(), test_result);
  }

  if (auto st = reporter_.AgentRegistration(test_result, platform_); !st) {
    return Fail(st.error().Wrap("agent bilgileri gönderilemedi"));
  }

  {
    std::lock_guard lock(mu_);
    // A Stop during the connection or registration has set the flag, so no thread starts after it.
    // The joinable test matters because assigning over a running thread terminates the program.
    if (!stopped_ && !collect_thread_.joinable()) {
      collect_thread_ = std::thread([this] { collectData(); });
    }
  }
  log::Logf("Agent başarıyla başlatıldı: {}", cfg_.Name);
  return {};
}

void Agent::Stop() {
  log::Logf("Agent durduruluyor: {}", cfg_.Name);
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(collect_thread_);
  }
  reporter_.Disconnect();
  // The report in flight fails once the link is down.
  if (t.joinable()) t.join();
}

void Agent::collectData() {
  if (!engine_) return;
  // An engine with a start-up record sends that instead of the node report.
  if (auto record = engine_->StartupRecord()) {
    (void)reporter_.ReportOnStream(*record);
    return;
  }
  log::Logf("{} bilgileri toplanıyor...", engine_->Label());
  if (auto st = reporter_.SendNodeReport(); !st) {
    log::Logf("{} bilgileri gönderilemedi: {}", engine_->Label(), st.error());
  } else {
    log::Logf("{} bilgileri başarıyla raporlandı", engine_->Label());
  }
}

}  // namespace nodewarden::lifecycle
