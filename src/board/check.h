// Input checks of the board. Every failure wraps ErrBadRequest and reads
// "bad request: …"; checks that collect several failures join them, one per
// line, in the order of the checks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "board/board.h"

namespace kiv::board {

// Skill and MCP server names, parents, session ids, imported ids.
const re2::RE2& idPattern();
// An agent's model: empty, or up to 100 of letters, digits and . _ : / [ ] -.
const re2::RE2& modelPat();
bool matches(const re2::RE2& re, std::string_view s);

// Collected failures of one check.
class Failures {
 public:
  void add(std::string detail);
  void add(const base::Error& e);
  void add(const base::Status& st) {
    if (!st) add(st.error());
  }
  bool empty() const { return lines_.empty(); }
  // One error holding every failure, one per line; still ErrBadRequest.
  base::Status result() const;

 private:
  std::vector<std::string> lines_;
};

base::Error bad(std::string detail);

// Field checks.
base::Status checkShort(std::string_view name, std::string_view value, bool required);
base::Status checkLong(std::string_view name, std::string_view value);
base::Status checkFolder(std::string_view name, std::string_view value);
base::Status checkStatus(std::string_view value);
base::Status checkAvatar(std::string_view value);
base::Status checkComment(const Comment& c);
// The agent's own fields (step one of checkAgent): no profile lookup.
base::Status checkAgentFields(Agent& a);

// Statuses in their order and their labels ("" for an unknown status).
const std::vector<std::string_view>& statuses();
std::string_view statusLabel(std::string_view status);
// The event text of a move between two statuses.
std::string moved(std::string_view from, std::string_view to);

// The ticket's field checks, joined.
base::Status ticketFields(std::string_view title, std::string_view description, std::string_view status,
                          std::string_view project, std::string_view ref, std::string_view url);

struct McpServer {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  bool has_args = false;
  std::map<std::string, std::string> env;
  bool has_env = false;
  std::string url;
};
// Strict reader of an agent's MCP text; the servers by name (none for "").
base::Result<std::map<std::string, McpServer>> parseMCP(std::string_view text);

}  // namespace kiv::board
