// The process of a session, shared by the session, its waiter and the task
// that escalates a kill.
#pragma once

#include <chrono>
#include <memory>

#include "base/process.h"

namespace kiv::session {

// How long the waiter waits for the last output after the process ended, and
// how long a hang-up has before the kill.
inline constexpr std::chrono::milliseconds kDrainWait{2000};
inline constexpr std::chrono::milliseconds kKillGrace{3000};

struct Child {
  // Signals reach the process group only while the process is not reaped.
  std::unique_ptr<base::Process> proc;
};

}  // namespace kiv::session
