// Account profiles: one account of one agent program each.
//
// Disk format: the table `profiles` of the event database, shared with the
// event log and the board through the one connection:
//
//   CREATE TABLE IF NOT EXISTS profiles(id TEXT PRIMARY KEY,
//     provider TEXT NOT NULL, label TEXT NOT NULL, config_dir TEXT NOT NULL,
//     priority INTEGER NOT NULL, tag TEXT NOT NULL, share_group TEXT NOT NULL)
//   + cooldown_until INTEGER NOT NULL DEFAULT 0 (added to older tables)
//
// Every row passed `validate`; config_dir is empty or a clean absolute path;
// share_group is empty unless the provider is claude. cooldown_until is
// written only by the usage-limit record and never moves backwards. A table
// without any row is seeded with one "Default" profile per provider at start.
// Writes of profiles happen under the manager's profile lock `pmu`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::base {
class Db;
}

namespace kiv::session {

struct Profile {
  std::string ID;
  std::string Provider;
  std::string Label;
  std::string ConfigDir;
  int64_t Priority = 0;
  std::string Tag;
  std::string ShareGroup;
  // Computed on every read, never stored.
  bool Installed = false;
  std::string MCP;                      // "registered", "missing" or "unsupported"
  std::vector<std::string> MCPServers;  // preset servers listed: "github", "linear"
  int64_t CooldownUntil = 0;            // Unix ms; not in the JSON
};

// A profile change; absent fields stay as they are. Id and provider never change.
struct ProfilePatch {
  std::optional<std::string> Label{};
  std::optional<std::string> ConfigDir{};
  std::optional<int64_t> Priority{};
  std::optional<std::string> Tag{};
  std::optional<std::string> ShareGroup{};
};

// The JSON writer; fixes the key order (`ordered_json j = profile;`, lists too).
// CooldownUntil is not written.
void to_json(base::ordered_json& j, const Profile& p);

// Request readers: keys match without regard to case, null counts as absent,
// a value of the wrong type is an error, and with strict set an unknown key
// is one too. The computed keys of a profile are accepted and ignored. The
// error is the reader's own text, without a sentinel.
base::Result<Profile> decodeProfile(const base::json& body, bool strict);
base::Result<ProfilePatch> decodeProfilePatch(const base::json& body, bool strict);

// Checks a profile's fields and normalises it in place: config_dir cleaned,
// an empty label replaced by the id. Failures are bad requests.
base::Status validate(Profile& p);

// Creates, migrates and seeds the table in one transaction.
base::Status initProfiles(base::Db& db);

// The stored columns of the rows of "SELECT ... FROM profiles " + suffix.
// The suffix is the caller's fixed text; values travel only as arguments.
base::Result<std::vector<Profile>> readProfiles(base::Db& db, std::string_view suffix,
                                                const std::vector<std::string>& args);

}  // namespace kiv::session
