// integrations.json in the data directory: everything of the integrations
// that is not a secret and outlives a restart. Written whole, atomically,
// mode 0600, as JSON indented by two blanks without a final line break; map
// keys in ascending order. Keys the record does not know are ignored when
// reading; a file that does not decode, or holds a wrong type, is an error
// (the daemon does not start over it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::integrations {

// The Google Doc of a published note.
struct Doc {
  std::string doc_id;
  std::string doc_url;
  std::string etag;  // the note's etag when it was last published
  int64_t synced_at = 0;
  std::string error;  // left out when empty
  int v = 0;          // conversion version; left out when 0
};

// The Drive file of a backed-up note or attachment.
struct Raw {
  std::string id;
  std::string etag;  // left out when empty
  std::string doc;   // left out when empty
};

// A connected calendar account; every key always written.
struct CalAccount {
  std::string id;
  std::string provider;
  std::string email;
  int64_t added_at = 0;
};

struct State {
  std::string linear_user;
  bool linear_mcp = false;
  std::string drive_user;
  std::string drive_client;
  std::string drive_folder;
  std::vector<CalAccount> calendars;
  // null until the first mark is set; kept sorted and free of duplicates
  std::optional<std::vector<std::string>> marks;
  std::map<std::string, Doc> docs;
  std::string backup_folder;
  std::map<std::string, Raw> backup;
};

std::string encode_state(const State& st);
base::Result<State> decode_state(std::string_view text);

}  // namespace kiv::integrations
