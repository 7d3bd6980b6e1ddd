// Pieces of a board run that need no board: its nonce, the arguments that
// give it its agent's MCP servers, and the rule that picks its answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::board {

// 26 characters of the base32 alphabet (A-Z, 2-7) from the secure random
// source: 130 bits, new for every run.
std::string newNonce();

// s as a JSON string literal that is also a TOML basic string: "<", ">",
// "&", U+2028, U+2029 and DEL escaped, invalid UTF-8 replaced.
std::string tomlString(std::string_view s);

// The command-line arguments that give a run of the provider its agent's
// MCP servers (none for a text that holds none or does not parse).
std::vector<std::string> mcpArgs(std::string_view provider, std::string_view mcp, const std::string& mcp_json);

// One output line of a headless run as stored.
struct Line {
  std::string kind;
  std::string text;
  std::string raw;  // the agent's own JSON line; empty for none
};

struct Answer {
  bool ok = false;
  std::string text;
};

// The agent's final answer, or why the run failed, by its provider's rules.
Answer finalAnswer(std::string_view provider, const std::vector<Line>& lines, int exit_code);

}  // namespace kiv::board
