#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace nodewarden {

// The threads one owner starts and must join before it goes away. Finished
// threads are joined as new ones start, so a long run does not pile them up.
// Thread-safe; a running member thread may start further ones.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { CloseAndJoin(); }

  // Runs `fn` on a new thread; false (and nothing runs) once closed.
  bool Start(std::function<void()> fn) {
    std::vector<std::thread> finished;
    bool started = true;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        entries_.push_back({std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
      } catch (const std::system_error&) {
        // Out of threads: the caller sees a refusal, not an exception on
        // whichever thread asked.
        started = false;
      }
    }
    for (auto& t : finished) t.join();
    return started;
  }

  // Refuses new threads, then joins every one started so far. Must not be
  // called from a member thread.
  void CloseAndJoin() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      entries.swap(entries_);
    }
    for (auto& e : entries) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Entry> entries_;
};

}  // namespace nodewarden
