// The small commands of the command line and their helpers.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/client.h"

namespace kiv::cmd {

// `kivd mcp <sub>`: "install", "uninstall" or "status" through the daemon's
// API; an empty sub-command serves MCP on standard input and output. Results
// go to `out`.
base::Status mcp_cmd(std::string_view sub, std::string_view profile, const mcp::Client& client,
                     std::FILE* out = stdout);

// Adds the start-the-daemon advice to a daemon-not-reachable error.
base::Error daemon_err(const base::Error& err);

// `kivd reindex`: rebuilds index.db from the notes folder.
base::Status reindex(const std::string& data_dir, const std::string& notes_dir,
                     std::FILE* out = stdout);

// `kivd rules generate`: CLAUDE.md and AGENTS.md of the repository (made
// absolute and cleaned) from its .kiv/rules.md; one "wrote <path>" or
// "unchanged <path>" line per file on `out`, then the error if any.
base::Status generate_rules(const std::string& repo, bool force, std::FILE* out = stdout);

// The command line with which an agent starts `kivd mcp` against this daemon.
base::Result<std::vector<std::string>> mcp_command(std::string_view addr,
                                                   std::string_view data_dir);

// The time limit of one MCP registration call: the daemon may run two agent
// commands of up to 60 s each after waiting for the profile lock.
inline constexpr std::chrono::seconds kRegisterTimeout{150};

}  // namespace kiv::cmd
