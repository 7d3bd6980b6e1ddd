// Handoff notes: what a session that hit its usage limit leaves in the
// vault for the agent that continues its work, and the small text and git
// helpers the note is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/git.h"

namespace kiv::session {

inline constexpr std::string_view kHandoffCommit = "chore(kiv): handoff before failover";
inline constexpr std::string_view kLimitRemoved = "[limit message removed]";
// A prompt is one argument of the agent's command line, and Linux refuses
// an argument of more than 131,072 bytes; the continuation prompt stays
// below this.
inline constexpr size_t kPromptMax = 128000;

// git's standard output and error together, trimmed and cut to 4096 bytes
// (then "\n…"); on failure the error "git <first argument>: <why>: <text>".
GitOut git(std::string_view dir, const std::vector<std::string>& args);
// Lines without trailing blanks, no two empty lines in a row, the last n
// bytes (whole characters).
std::string visible(std::string_view text, size_t n);
// Every line that reads as a usage-limit message replaced by kLimitRemoved.
std::string scrubLimits(std::string_view text);
// Whether any provider's usage-limit patterns match the line.
bool limitLine(std::string_view line);
// The first five lines that, trimmed, end with "?" and are longer than 3 bytes.
std::vector<std::string> questions(std::string_view text);
// The title as a file name: runs of slashes, backslashes, colons and control
// characters become "-", blanks, dots and dashes leave both ends, at most 80
// bytes of whole characters; the session id when nothing is left.
std::string handoffSlug(std::string_view title, std::string_view id);
// "handoffs/<local day> <slug>.md", or with " <id>" before ".md".
std::string handoffPath(int64_t at, std::string_view title, std::string_view id, bool withID);
// Commits everything in the worktree folder as the handoff commit; nothing
// (and no error) when there is nothing to commit.
base::Status commitWorktree(std::string_view dir);

}  // namespace kiv::session
