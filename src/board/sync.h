// The export and import document through which the boards of several
// machines merge. Deletions win, agents stay with the daemon they live on,
// the newer copy of an agent, project or ticket wins (a ticket's run state
// is decided by its agent's own daemon), and comments accumulate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/field_reader.h"
#include "base/json.h"
#include "board/board.h"

namespace kiv::board {

struct SyncAgent {
  std::string id;
  std::string name;
  std::string profile;
  std::string model;
  std::string permission;
  std::string job;
  std::string avatar;
  std::string chat;
  std::string home;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct SyncProject {
  std::string name;
  bool gone = false;
  int64_t updated_at = 0;
};

// A Ticket's keys and whether it is an agent's chat.
struct SyncTicket {
  Ticket t;
};

// A Comment's keys and its ticket's id.
struct SyncComment {
  Comment c;
  std::string ticket;
};

struct Sync {
  int64_t rev = 0;  // the revision to ask for next
  std::vector<SyncAgent> agents;
  std::vector<SyncProject> projects;
  std::vector<SyncTicket> tickets;
  std::vector<SyncComment> comments;
  std::vector<std::string> gone;
};

void to_json(base::ordered_json& j, const SyncAgent& a);
void to_json(base::ordered_json& j, const SyncProject& p);
void to_json(base::ordered_json& j, const SyncTicket& t);
void to_json(base::ordered_json& j, const SyncComment& c);
void to_json(base::ordered_json& j, const Sync& s);
// A missing or null key is its empty value; unknown keys are ignored.
void read_sync(base::FieldReader& r, Sync& s);

}  // namespace kiv::board
