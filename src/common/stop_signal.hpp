#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nodewarden {

// A one-shot signal: once closed it stays closed. Close is idempotent and
// may be called from any thread; waiters wake at once.
class StopSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits up to `d` on the real clock; returns true when the signal closed.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return closed_; });
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace nodewarden
