// The files of one agent's folder, written in two steps around the commit of
// the agent's row: staged beside their places first (nothing a run reads
// changes), put in place once the row has committed, thrown away when it did
// not. A change that fails, or a daemon killed part way, thus never leaves
// the new memory beside the old skills; what a kill between the commit and
// the move leaves is repaired from the row at the next start (Board::Open).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/confined.h"
#include "base/error.h"
#include "board/board.h"

namespace kiv::board {

class AgentFiles {
 public:
  // How much of the folder to stage: a change writes everything; a repair
  // from the row leaves memory.md alone (the row does not hold it) and
  // stages only files whose content differs.
  enum class Mode { kAll, kRepair };

  // Stages a's folder below the agents folder `dir` (created 0700 when
  // missing). Refuses, before anything is staged, what the move could not
  // replace: a folder where a file goes, a non-empty folder among the stale
  // skills.
  static base::Result<AgentFiles> stage(const std::string& dir, const Agent& a, Mode mode = Mode::kAll);

  AgentFiles(AgentFiles&&) noexcept = default;
  AgentFiles& operator=(AgentFiles&&) noexcept = default;
  ~AgentFiles() { discard(); }

  // Moves the staged files in, removes stale skill files and, without MCP
  // servers, mcp.json, then syncs the folders. Goes on past a failure and
  // returns the first one.
  base::Status commit();
  // Removes what was staged and not moved.
  void discard();
  // Whether nothing needed staging (a repair of a folder already right).
  bool empty() const { return moves_.empty() && !prune_ && !dropMcp_; }

 private:
  AgentFiles() = default;
  std::unique_ptr<base::Confined> root_;  // the agents folder
  std::string id_;
  std::vector<std::pair<std::string, std::string>> moves_;  // temporary, final (below root_)
  std::vector<std::string> keep_;                            // skills/ entries that stay
  bool prune_ = false;                                       // stale entries in skills/
  bool dropMcp_ = false;
};

// Whether name is a temporary file an interrupted write left in an agent's
// folder: ".<file>.<digits>.tmp".
bool isAgentTemp(std::string_view name);

}  // namespace kiv::board
