// The models that a profile's agent program offers, kept per profile for a
// while so that the program is not started on every request.
#pragma once

#include <cstdint>
#include <vector>

#include "provider/reports.h"

namespace kiv::session {

// One read list of a profile: what the program listed and when (Unix ms).
// The manager's `models` map holds these under mmu, in memory only.
struct modelCache {
  std::vector<provider::Model> models;
  int64_t at = 0;
};

// A listing is answered from memory while younger than this.
inline constexpr int64_t kModelsMaxAge = 10 * 60 * 1000;
// What is read of a listing; a longer one is read as far as this goes.
inline constexpr size_t kModelsOutputMax = 4 << 20;

}  // namespace kiv::session
