// The short tasks the manager starts for the usage-limit handling (report
// confirmations, refreshes after a hit, failovers and their retries): each
// runs on a thread of its own, and stopping refuses new ones and waits for
// those under way, so none outlives the event log or the vault it writes to.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kiv::session {

class Tasks {
 public:
  Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Waits like stop.
  ~Tasks();

  // Starts fn on a thread of its own; false (and fn dropped) once stopped.
  bool run(std::function<void()> fn);
  // Refuses later tasks and waits until those under way have returned.
  void stop();
  // Tasks under way.
  int running();

 private:
  // Shared with the threads, which may still be leaving when stop returns.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;       // mu
    bool stopped = false;  // mu
  };
  std::shared_ptr<State> st_;
};

}  // namespace kiv::session
