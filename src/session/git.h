// The session package's git runner and its small text helpers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::session {

inline constexpr std::chrono::milliseconds kGitLimit{30'000};

// What git printed, and why it failed (absent on success). The output is
// kept on failure too: callers quote git's own words.
struct GitOut {
  std::string out;
  std::optional<base::Error> err;
  bool ok() const { return !err; }
};

// Runs `git -C dir args...` (git found on the daemon's search path, no
// shell) and kills it after the limit. With merge_stderr the output holds
// standard output and standard error as one stream, else standard output
// alone.
GitOut gitRun(std::string_view dir, bool merge_stderr, const std::vector<std::string>& args,
              std::chrono::milliseconds limit = kGitLimit);

// The text's words joined by single blanks: every run of white space, line
// breaks included, becomes one blank, and none is left at either end.
std::string oneLine(std::string_view text);

}  // namespace kiv::session
