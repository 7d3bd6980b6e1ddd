// Giving freed memory back to the system.
#pragma once

#include <cstdint>

namespace kiv::base {

// Returns the allocator's free memory to the system (malloc_trim), at most
// once a second whoever asks: after a long replay or a dropped client the
// daemon would otherwise keep its peak size for good. Any thread.
void trim_memory();

// Work that held more than this at once leaves enough freed memory behind
// to be worth a trim (below it, the allocator keeps what it will reuse).
inline constexpr uint64_t kTrimAfterBytes = uint64_t{4} << 20;

// To call once work that held `bytes` at once (a request's body and its
// reply, a client's queue) has freed them: when that was more than
// kTrimAfterBytes, trims — after waiting out the rest of the second since
// the last trim, so that a trim skipped by the rate limit is not lost (one
// caller waits; the others meanwhile return at once, as the coming trim
// serves them too). It blocks: call it from a worker, never from an I/O
// thread.
void trim_after(uint64_t bytes);

}  // namespace kiv::base
