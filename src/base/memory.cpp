#include "base/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace kiv::base {

void trim_memory() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  if (prev != 0 && now - prev < 1000) return;
  if (!last.compare_exchange_strong(prev, now)) return;  // another thread is trimming
  ::malloc_trim(0);
}

}  // namespace kiv::base
