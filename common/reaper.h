// TReaper<T>: destroys objects on a thread of its own.
//
// For owners that learn on a shared thread (a transport's) that an object is
// done with, when destroying it may wait for long (its worker draining a
// backlog) and must not hold that thread up.
//
// Threading: Add and Drain from any thread except the reaper's own (an
// object's destructor must not call them). Lifetime: the destructor destroys
// what is still queued, then joins the thread.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fsrv {

template <class T>
class TReaper {
 public:
  TReaper() : thread_([this] { Run(); }) {}
  ~TReaper() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TReaper(const TReaper&) = delete;
  TReaper& operator=(const TReaper&) = delete;

  void Add(std::unique_ptr<T> object) {
    if (!object) return;
    {
      std::lock_guard g(lock_);
      queue_.push_back(std::move(object));
    }
    cv_.notify_all();
  }

  // Returns once everything added so far has been destroyed.
  void Drain() {
    std::unique_lock g(lock_);
    cv_.wait(g, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock g(lock_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<std::unique_ptr<T>> batch;
      batch.swap(queue_);
      busy_ = true;
      g.unlock();
      batch.clear();
      g.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<T>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  // Last member: the thread starts in the constructor and must see the rest built.
  std::thread thread_;
};

}  // namespace fsrv
