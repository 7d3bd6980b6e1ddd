// Giving freed memory back to the system.
#pragma once

namespace kiv::base {

// Returns the allocator's free memory to the system (malloc_trim), at most
// once a second whoever asks: after a long replay or a dropped client the
// daemon would otherwise keep its peak size for good. Any thread.
void trim_memory();

}  // namespace kiv::base
