#include "base/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kiv::base {
namespace {

std::atomic<int64_t> last_trim{0};  // steady milliseconds; 0: never

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void trim_memory() {
  int64_t now = steady_now_ms();
  int64_t prev = last_trim.load();
  if (prev != 0 && now - prev < 1000) return;
  if (!last_trim.compare_exchange_strong(prev, now)) return;  // another thread is trimming
  ::malloc_trim(0);
}

void trim_after(uint64_t bytes) {
  if (bytes <= kTrimAfterBytes) return;
  // A trim that is already due comes after this caller's frees, and does
  // for it too; so only one caller waits.
  static std::atomic<bool> due{false};
  if (due.exchange(true)) return;
  int64_t prev = last_trim.load();
  if (prev != 0) {
    int64_t wait = prev + 1000 - steady_now_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  // Frees after this point need a trim of their own.
  due = false;
  trim_memory();  // when another trim came first, it came after these frees
}

}  // namespace kiv::base
