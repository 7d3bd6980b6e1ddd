// The prompt of a board run: its only input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "board/board.h"

namespace kiv::board {

// Linux refuses a single argument of 128 KiB or more.
inline constexpr size_t kMaxPrompt = 131071;

// Who the agent is, its instructions, memory and skills, the ticket or chat
// fenced between two tags carrying the nonce, and what its final message is
// for. `folder` is the agent's folder; `comments` are the ticket's newest
// plain comments, oldest first.
std::string prompt(const std::string& folder, const std::vector<Comment>& comments, const std::string& nonce,
                   const Agent& a, const Ticket& t);

// prompt, built again with less while it is longer than max bytes: the
// oldest comments go first (never the newest), then the memory, the
// description and the instructions are cut shorter, each with its marker.
std::string fitPrompt(const std::string& folder, const std::vector<Comment>& comments, const std::string& nonce,
                      const Agent& a, const Ticket& t, size_t max = kMaxPrompt);

}  // namespace kiv::board
