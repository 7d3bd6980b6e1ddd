// Threads for the work that may block (SQLite, git, agent programs, files),
// so that none of it runs on an I/O thread. The pool grows while every
// thread is busy, up to a bound, because some operations wait for a long
// time (an agent's MCP registration holds the profile lock for up to two
// minutes) and must not starve short requests queued behind them; threads
// beyond the minimum leave again after a while without work. Threads start
// with the tasks that need them, not with the pool: the daemon's start makes
// four pools and creating their threads would lengthen it for nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::api {

class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads,
             std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; never blocks. Tasks run in no guaranteed order relative
  // to each other. After stop, tasks are dropped.
  void post(std::function<void()> task);
  // Lets queued tasks finish and joins every thread.
  void stop();

 private:
  void run();
  void spawn_locked();

  const size_t min_, max_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // threads that left; joined later
  size_t live_ = 0;
  size_t idle_count_ = 0;
  bool stopping_ = false;
};

}  // namespace kiv::api
