// Agent teams: a claude lead drives what it takes for tmux, and the daemon
// plays one tmux window whose panes are sessions. The lead is pane %0; every
// teammate is an ordinary interactive session running `/bin/sh -c` with the
// command the lead gave, under the lead's profile, folder and worktree.
//
// Teams live in memory only, in Manager::teams under tmu (see session.h for
// the lock order). tmu is held for map and list work only; Get, Kill and
// Create run without it, except that the orphan clean-up of a teammate start
// kills under it (tmu -> mu -> a session's lock, never the reverse).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::session {

struct pane {
  std::string id;       // "%0" for the lead, then %1, %2, … in split order
  std::string title;    // set by select-pane -T; the teammate's title
  std::string session;  // the session running in the pane; empty before the first respawn
};

struct team {
  std::vector<pane> panes;  // tmu; the lead's pane first
  int next = 1;             // tmu; the number of the next pane, never reused
  // Serialises respawn-pane and kill-pane of this team, so that a pane never
  // ends up with a teammate it does not record (one that would outlive the
  // lead). Taken with no lock held; Create (pmu, tmu, …) runs under it.
  std::mutex panesOps;
};

// The window every team has.
inline constexpr std::string_view kWindowID = "@0";

// The flags at the front of a tmux command's arguments (after the command
// word). `valued` holds the letters whose flag takes the next argument.
struct TmuxArgs {
  std::map<char, std::string> flags;
  std::vector<std::string> rest;
};
TmuxArgs tmuxArgs(const std::vector<std::string>& args, std::string_view valued);

// "#{pane_id}" and "#{window_id}" of a format, replaced in one pass; any
// other text is kept as it stands.
std::string tmuxFormat(std::string_view format, std::string_view paneID);

}  // namespace kiv::session
