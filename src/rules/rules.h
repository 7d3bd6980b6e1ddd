// A project's one source of agent instructions, .kiv/rules.md, written out
// as the CLAUDE.md and AGENTS.md that the agents read. A target that the
// daemon did not write is never overwritten unless forced, and nothing is
// written while any target would be refused.
//
// Stateless and lock-free: two calls on one repository may interleave, and
// each target still ends whole with one call's content.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::rules {

inline constexpr base::Sentinel ErrBadRequest{"bad request"};
inline constexpr base::Sentinel ErrConflict{"conflict"};

struct Result {
  std::vector<std::string> Written;    // paths written, in target order
  std::vector<std::string> Unchanged;  // paths already current, left alone
};

// {"written":[…],"unchanged":[…]}, both always lists.
void to_json(base::ordered_json& j, const Result& r);

// Writes CLAUDE.md and AGENTS.md in the absolute folder repo from its
// .kiv/rules.md. `out` holds what was done, also beside a failure while
// writing.
base::Status Generate(const std::string& repo, bool force, Result& out);

}  // namespace kiv::rules
