// The scheduler: tickets queued for agents of this daemon run as headless
// sessions of the agent's profile.
#include "board/board.h"
#include "session/session.h"

namespace kiv::board {

void Board::Start() {
  std::lock_guard lk(mu);
  kickLocked();
}

// One scheduling pass; the caller holds mu. Queued tickets stay queued until
// runs come to the board.
void Board::kickLocked() {}

void Board::kill(std::string_view session_id) {
  if (session_id.empty()) return;
  auto s = mgr.Get(session_id);
  if (!s) return;
  std::ignore = (*s)->Kill();
}

void Board::SessionChanged(const session::Info&) {}

}  // namespace kiv::board
