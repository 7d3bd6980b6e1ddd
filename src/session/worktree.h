// Worktrees of sessions and the issues they work on.
//
// A session that asks for a worktree gets a checkout of its own on the
// branch kiv/<id>, in the data directory's `worktrees` folder, which the
// daemon owns; nothing outside that folder is ever deleted by the daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/session.h"

namespace kiv::session {

// The commit HEAD names in the folder; empty when git fails for any reason.
std::string headCommit(std::string_view folder);

// An absent issue is valid; a present one needs source linear or github, an
// id, a title, an https URL and no pull request yet. ErrBadRequest.
base::Status CheckIssue(const std::optional<Issue>& issue);

// Deletes a session's worktree folder with everything in it, without
// following symbolic links, but only when the cleaned path lies directly in
// dataDir/worktrees, is neither "." nor "..", and is not itself a link.
// True when the path is such a folder (now deleted, or gone already); false,
// touching nothing, when it is not.
base::Result<bool> removeWorktreeDir(std::string_view dataDir, std::string_view path);

// Undoes a worktree made for a start that failed: the worktree and its
// branch. Results are ignored.
void dropWorktree(const Worktree& wt);

}  // namespace kiv::session
