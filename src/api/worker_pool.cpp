/*
 * Runs posted tasks on threads started on demand. post queues a task under mu_ and may start a
 * thread; run takes tasks until the pool stops or the thread has idled too long. A thread cannot
 * join itself, so a leaving one puts its id in exited_ for the next spawn to join.
 */
#include "api/worker_pool.h"

#include <algorithm>

#include "base/log.h"

namespace kiv::api {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle)
    : min_(std::max<size_t>(min_threads, 1)),
      max_(std::max(max_threads, std::max<size_t>(min_threads, 1))),
      idle_(idle) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::spawn_locked() {
  // Threads that left are joined here, so their handles do not pile up.
  for (auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      // The thread listed its id while holding mu_, which is held here now, so it has only to
      // return and the join is short.
      it->join();
      threads_.erase(it);
    }
  }
  exited_.clear();
  ++live_;
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  // A woken thread counts as idle until it retakes the lock, so the queue length is compared: two
  // idle threads and three tasks start another.
  if (idle_count_ < tasks_.size() && live_ < max_) spawn_locked();
  cv_.notify_one();
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      // A task that throws must not take the daemon with it.
      try {
        task();
      } catch (const std::exception& e) {
        base::logf("api: task failed: {}", e.what());
      } catch (...) {
        base::logf("api: task failed");
      }
      task = nullptr;  // destroy captured state outside the lock
      lk.lock();
      continue;
    }
    // Reached only with an empty queue, so tasks queued before stop still run.
    if (stopping_) break;
    ++idle_count_;
    bool woke = cv_.wait_for(lk, idle_, [&] { return stopping_ || !tasks_.empty(); });
    --idle_count_;
    if (!woke && live_ > min_) break;  // surplus thread without work
  }
  --live_;
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace kiv::api
