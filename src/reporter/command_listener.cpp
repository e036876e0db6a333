// The command listener: one thread receiving ServerMessages on the Connect
// stream, classifying receive failures and rebuilding the link.
#include <cstddef>
#include <exception>
#include <string_view>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/logger.hpp"
#include "common/random.hpp"
#include "common/rpc_error.hpp"
#include "engine/shared/shared_commands.hpp"
#include "reporter/link_status.hpp"
#include "reporter/log_text.hpp"
#include "reporter/reporter.hpp"
#include "reporter/stream_handle.hpp"

namespace nodewarden::reporter {
namespace {

constexpr int kMaxConnectionErrors = 3;

// A wait as the retry lines show it: 5, 30, 4.2 (seconds).
std::string Seconds(Duration wait) {
  return NumberText(static_cast<double>(wait.count()) / 1000.0);
}

// A large answer leaves its megabytes free in the allocator's heaps, where
// glibc keeps them: the idle agent would stay at the size of its largest
// command. Blocks of 128 KiB and more (an answer, the RPC library's 1 MiB
// buffers of it) are mapped on their own and so go back to the system when
// freed, whichever thread frees them and when; glibc's default would raise
// that limit to the size of each block freed. Process-wide and idempotent.
void MapLargeBlocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// What smaller blocks a command left free goes back once more than a few
// megabytes are; reading the heap's figures costs microseconds.
void ReleaseFreeHeap() {
#if defined(__GLIBC__)
  constexpr size_t kKeptFree = size_t{4} << 20;
  if (mallinfo2().fordblks > kKeptFree) malloc_trim(0);
#endif
}

}  // namespace

void Reporter::listenForCommands() {
  log::Log("Komut dinleme döngüsü başlatıldı");
  MapLargeBlocks();
  // Held for the life of this thread; the engine's handle closes with it.
  std::shared_ptr<ListenerSession> session;
  if (parts_.engine) {
    auto opened = parts_.engine->OpenSession();
    if (!opened) {
      log::Logf("Veritabanı bağlantısı kurulamadı: {}", opened.error());
      return;
    }
    session = std::move(*opened);
  }

  // Disconnect reaches the session through this while the loop runs.
  if (session) {
    std::unique_lock lock(mu_);
    if (disconnected_) {
      lock.unlock();
      session->Interrupt();
    } else {
      // Shared, so an interrupt already under way outlives this thread's end.
      listener_interrupt_ = [session] { session->Interrupt(); };
      listener_interrupt_owner_ = session.get();
    }
  }
  // A listener restarted by the failure guard may have registered its own
  // session before this thread gets here; that one stays.
  struct Unregister {
    Reporter* r;
    const ListenerSession* session;
    ~Unregister() {
      std::lock_guard lock(r->mu_);
      if (session == nullptr || r->listener_interrupt_owner_ != session) return;
      r->listener_interrupt_ = nullptr;
      r->listener_interrupt_owner_ = nullptr;
    }
  } unregister{this, session.get()};

  std::string failure;
  try {
    int error_count = 0;
    std::string last_type = "none";
    bool processing_query = false;
    while (true) {
      if (stop_.IsClosed()) {
        log::Log("Komut dinleme durduruldu");
        return;
      }
      if (!Wait(timings_.listener_pass_pause)) continue;
      if (!processing_query) last_type = "none";

      auto handle = currentStream();
      if (!handle) {
        log::Log("Stream bağlantısı yok, yeniden bağlanılıyor...");
        if (auto r = reconnect(); !r) {
          const Duration wait = Jittered(timings_, timings_.listener_reconnect_retry_wait);
          log::Logf("Yeniden bağlantı başarısız: {}. {} saniye sonra tekrar denenecek.", r.error(),
                    Seconds(wait));
          Wait(wait);
          continue;
        }
        handle = currentStream();
        if (!handle) continue;
      }

      log::Logf("Sunucudan mesaj bekleniyor... (Son mesaj tipi: {})", last_type);
      wire::ServerMessage message;
      const Expected<bool> received = handle->Read(&message);
      if (!received || !*received) {
        Error err;
        ReceiveErrorClass kind = ReceiveErrorClass::kOther;
        if (received) {
          const grpc::Status status = handle->Finish();
          err = RpcError(status);
          kind = ClassifyReceiveStatus(status);
        } else {
          // A message that does not decode leaves the stream open: an error
          // of its own, not the end of the stream.
          err = received.error();
        }
        // Our own Disconnect cancelled the stream: no reconnection, the top
        // of the pass ends the loop.
        if (stop_.IsClosed()) continue;
        ++error_count;
        if (kind == ReceiveErrorClass::kThrottled) {
          log::Log(
              "Sunucu ping frekansından dolayı bağlantıyı kapattı (ENHANCE_YOUR_CALM). Bekleyip "
              "yeniden bağlanılacak...");
          Wait(Jittered(timings_, timings_.throttle_wait));
          if (reconnectAfter("ENHANCE_YOUR_CALM", timings_.throttle_retry_wait)) {
            error_count = 0;
          }
          continue;
        }
        if (kind == ReceiveErrorClass::kEndOfStream) {
          log::Log("Sunucu bağlantıyı kapattı (EOF). Yeniden bağlanmayı deneyeceğim...");
          if (reconnectAfter("EOF", timings_.listener_reconnect_retry_wait)) {
            error_count = 0;
          }
        } else if (kind == ReceiveErrorClass::kClosing) {
          log::Logf("Sunucu bağlantıyı kapatıyor: {}. Yeniden bağlanmayı deneyeceğim...", err);
          Wait(Jittered(timings_, timings_.closing_transport_wait));
          if (reconnectAfter("Bağlantı kapanma", timings_.listener_reconnect_retry_wait)) {
            error_count = 0;
          }
        } else {
          log::Logf("Sunucudan mesaj alınırken hata: {}", err);
        }
        if (error_count >= kMaxConnectionErrors) {
          log::Logf("Üst üste {} bağlantı hatası. Yeniden bağlanmayı deniyorum...", error_count);
          Wait(Jittered(timings_, timings_.error_streak_wait));
          if (auto r = reconnect(); !r) {
            const Duration wait = Jittered(timings_, timings_.error_streak_retry_wait);
            log::Logf("Yeniden bağlantı başarısız: {}. {} saniye sonra tekrar denenecek.",
                      r.error(), Seconds(wait));
            Wait(wait);
          } else {
            error_count = 0;
          }
        }
        Wait(timings_.receive_error_pause);
        continue;
      }

      error_count = 0;
      const char* type = message.has_query()             ? "query"
                         : message.has_metrics_request() ? "metrics_request"
                                                         : "unknown";
      log::Logf("Sunucudan mesaj alındı - Tip: {} (Son mesaj tipi: {})", type, last_type);
      if (message.has_query()) {
        processing_query = true;
        CommandContext ctx{message.query(), cfg_, env_, *this, session.get(), &stop_};
        DispatchQuery(ctx, parts_.routes);
        ReleaseFreeHeap();
        last_type = "query";
        processing_query = false;
      } else if (message.has_metrics_request()) {
        answerMetricsRequest(message.metrics_request(), processing_query);
        last_type = "metrics_request";
      } else {
        log::Log("Bilinmeyen mesaj tipi alındı");
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }

  // Failure guard: whatever escaped a pass ends this loop; after a
  // reconnection a fresh listener (with its own processors) takes over.
  log::Logf("Komut dinleme işlemi panic nedeniyle durduruldu: {}", failure);
  Wait(Jittered(timings_, timings_.listener_guard_wait));
  if (auto r = reconnect(); !r) {
    log::Logf("Yeniden bağlantı başarısız: {}", r.error());
    return;
  }
  log::Log("Dinleme işlemi yeniden başlatılıyor...");
  Wait(timings_.listener_restart_wait);
  listener_threads_.Start([this] { listenForCommands(); });
}

bool Reporter::reconnectAfter(std::string_view cause, Duration retry_wait) {
  if (auto r = reconnect(); !r) {
    const Duration wait = Jittered(timings_, retry_wait);
    log::Logf("{} sonrası yeniden bağlantı başarısız: {}. {} saniye sonra tekrar denenecek.", cause,
              r.error(), Seconds(wait));
    Wait(wait);
    return false;
  }
  log::Logf("{} sonrası yeniden bağlantı başarılı!", cause);
  return true;
}

void Reporter::answerMetricsRequest(const wire::SystemMetricsRequest& request,
                                    bool processing_query) {
  if (processing_query) log::Log("UYARI: Sorgu işleme devam ederken metrik isteği alındı");
  log::Logf("Yeni sistem metrikleri isteği geldi (Agent ID: {})", request.agent_id());
  log::Log("Sistem metrikleri toplanıyor...");
  Expected<wire::SystemMetrics> metrics =
      parts_.host
          ? Expected<wire::SystemMetrics>(engine::SystemMetricsRecord(parts_.host->SystemMetrics()))
          : Expected<wire::SystemMetrics>(Fail(Error("not supported in this build: host metrics")));
  if (!metrics) {
    // Nothing is sent rather than a record of made-up zeros.
    log::Logf("Sistem metrikleri toplanamadı: {}", metrics.error());
  } else {
    const auto& m = *metrics;
    log::Log("Toplanan metrikler boyutları:");
    log::Logf("  cpu_usage: {} (size: ~8 bytes)", NumberText(m.cpu_usage()));
    log::Logf("  cpu_cores: {} (size: ~4 bytes)", m.cpu_cores());
    log::Logf("  memory_usage: {} (size: ~8 bytes)", NumberText(m.memory_usage()));
    log::Logf("  total_memory: {} (size: ~8 bytes)", m.total_memory());
    log::Logf("  free_memory: {} (size: ~8 bytes)", m.free_memory());
    log::Logf("  load_average_1m: {} (size: ~8 bytes)", NumberText(m.load_average_1m()));
    log::Logf("  load_average_5m: {} (size: ~8 bytes)", NumberText(m.load_average_5m()));
    log::Logf("  load_average_15m: {} (size: ~8 bytes)", NumberText(m.load_average_15m()));
    log::Logf("  total_disk: {} (size: ~8 bytes)", m.total_disk());
    log::Logf("  free_disk: {} (size: ~8 bytes)", m.free_disk());
    log::Logf("  os_version: {} (size: {} bytes)", m.os_version(), m.os_version().size());
    log::Logf("  kernel_version: {} (size: {} bytes)", m.kernel_version(),
              m.kernel_version().size());
    log::Logf("  uptime: {} (size: ~8 bytes)", m.uptime());
    log::Logf("Sistem metrikleri stream üzerinden gönderiliyor... (Agent ID: {})",
              request.agent_id());
    wire::AgentMessage answer;
    *answer.mutable_system_metrics() = m;
    if (auto st = Send(answer); !st) {
      log::Logf("Sistem metrikleri stream üzerinden gönderilemedi: {}", st.error());
      if (auto r = reconnect(); !r) log::Logf("Yeniden bağlantı başarısız: {}", r.error());
    } else {
      log::Log("Sistem metrikleri başarıyla stream üzerinden gönderildi");
    }
  }
  const platform::ProcessMemory mem = env_.SelfMemory();
  log::Logf("Bellek durumu - Alloc: {} MB, Sys: {} MB, NumGC: {}", mem.heap_bytes / 1048576,
            mem.rss_bytes / 1048576, 0);
  Wait(timings_.metrics_answer_pause);
}

}  // namespace nodewarden::reporter
