#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nodewarden {

// A one-shot signal: once closed it stays closed. Close is idempotent and
// may be called from any thread; waiters wake at once.
class StopSignal {
 public:
  // While a Link lives, closing `parent` also closes `child` (at once when
  // `parent` is already closed). Both must outlive the Link.
  class Link {
   public:
    Link(StopSignal& parent, StopSignal& child) : parent_(parent), child_(child) {
      bool closed;
      {
        std::lock_guard lock(parent_.mu_);
        closed = parent_.closed_;
        if (!closed) parent_.children_.push_back(&child_);
      }
      if (closed) child_.Close();
    }
    ~Link() {
      // Waits for a Close of the parent in progress, which may still use the child.
      std::lock_guard lock(parent_.mu_);
      std::erase(parent_.children_, &child_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

   private:
    StopSignal& parent_;
    StopSignal& child_;
  };

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (StopSignal* child : children_) child->Close();
      children_.clear();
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
  std::vector<StopSignal*> children_;  // of live Links
};

}  // namespace nodewarden
