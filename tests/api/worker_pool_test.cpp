// The worker pool runs blocking handlers: tasks that wait for each other
// must not starve, and stopping must not lose queued work.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "api/worker_pool.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;

// Five tasks that only finish together: a pool that did not grow past its
// one thread would never finish them.
TEST(WorkerPool, GrowsWhileEveryThreadIsBusy) {
  WorkerPool pool(1, 8);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, finished = 0;
  for (int i = 0; i < 5; ++i)
    pool.post([&] {
      std::unique_lock lk(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lk, 10s, [&] { return arrived == 5; })) ++finished;
      cv.notify_all();
    });
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return finished == 5; })) << arrived << " arrived";
}

TEST(WorkerPool, StopRunsWhatWasQueued) {
  std::atomic<int> n{0};
  {
    WorkerPool pool(1, 1);
    for (int i = 0; i < 200; ++i) pool.post([&] { ++n; });
    pool.stop();
    EXPECT_EQ(n.load(), 200);
    pool.post([&] { ++n; });  // after stop: dropped, not run on a dead pool
  }
  EXPECT_EQ(n.load(), 200);
}

}  // namespace
}  // namespace kiv::api
