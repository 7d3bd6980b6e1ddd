/*
 * Keeps the account profiles in the `profiles` table and turns request bodies into checked rows. A
 * body goes through a decoder, which looks only at JSON types, then through `validate`, and only
 * then into an INSERT or UPDATE. Reads build on `readProfiles`, which fetches the stored columns;
 * `queryProfiles` adds what depends on the machine, namely whether the program is installed and
 * its MCP state. The create, update and delete operations hold `pmu` from before their first look
 * at the stored data until they return. `initProfiles` has to run first, since the other queries
 * expect the table and its `cooldown_until` column.
 */
#include "session/profile.h"

#include <re2/re2.h>

#include "base/path.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "session/cmdline.h"
#include "session/env.h"
#include "session/mcp.h"
#include "session/session.h"

namespace kiv::session {

using base::Result;
using base::Status;

namespace {

// Compiled once, on first use. The pattern carries no anchors, so it must be used with FullMatch:
// a partial match would accept "My id" because of the "y" in it.
const re2::RE2& idPattern() {
  static const re2::RE2 re("[a-z0-9-]{1,40}");
  return re;
}

// The column order is a contract with the indexes 0 to 7 in `readProfiles`; change both together.
// The trailing space lets a suffix such as "WHERE id = ?" follow directly.
constexpr std::string_view kSelect =
    "SELECT id, provider, label, config_dir, priority, tag, share_group, cooldown_until "
    "FROM profiles ";

}  // namespace

void to_json(base::ordered_json& j, const Profile& p) {
  j = base::ordered_json::object();
  j["id"] = p.ID;
  j["provider"] = p.Provider;
  j["label"] = p.Label;
  j["config_dir"] = p.ConfigDir;
  j["priority"] = p.Priority;
  j["tag"] = p.Tag;
  j["share_group"] = p.ShareGroup;
  j["installed"] = p.Installed;
  j["mcp"] = p.MCP;
  // Set to an array before the loop, so a profile without servers writes [] rather than leaving
  // the key out.
  j["mcp_servers"] = base::ordered_json::array();
  for (const auto& s : p.MCPServers) j["mcp_servers"].push_back(s);
}

namespace {

// One reader for both request records: each known key fills its field, the
// computed keys of a profile are skipped.
struct FieldReader {
  // Filled by `fail` alone, so it means something only after a reader has returned false.
  std::string error;

  // Null succeeds but leaves `out` unset, which is how callers tell "not given" from an empty
  // string.
  bool text(const base::json& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return fail(key, "a string");
    out = v.get<std::string>();
    return true;
  }
  bool integer(const base::json& v, std::string_view key, std::optional<int64_t>& out) {
    if (v.is_null()) return true;
    // An unsigned JSON number also counts as an integer, so the range is tested before the
    // conversion: 9223372036854775808 is one above INT64_MAX and would turn negative. A number
    // written as 1.0 is a float and is refused.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return true;
    }
    return fail(key, "an integer");
  }
  bool fail(std::string_view key, std::string_view want) {
    error = fmt::format("value of {} must be {}", quote(key), want);
    return false;
  }
};

}  // namespace

// The id and the provider have no branch here: strict mode refuses them as unknown fields,
// otherwise they are dropped.
Result<ProfilePatch> decodeProfilePatch(const base::json& body, bool strict) {
  ProfilePatch p;
  // null reads as the empty record, as every other route's body does.
  if (body.is_null()) return p;
  if (!body.is_object()) return base::fail_plain("the body must be a JSON object");
  FieldReader r;
  for (const auto& [key, v] : body.items()) {
    // Only the comparison uses the lowered key; errors quote the key as it was sent. If a body
    // holds both "Label" and "label", both fill the same field and the later non-null one in the
    // iteration stays.
    std::string k = base::ascii_lower(key);
    bool ok = true;
    if (k == "label") ok = r.text(v, key, p.Label);
    else if (k == "config_dir") ok = r.text(v, key, p.ConfigDir);
    else if (k == "priority") ok = r.integer(v, key, p.Priority);
    else if (k == "tag") ok = r.text(v, key, p.Tag);
    else if (k == "share_group") ok = r.text(v, key, p.ShareGroup);
    else if (strict) return base::fail_plain(fmt::format("unknown field {}", quote(key)));
    if (!ok) return base::fail_plain(r.error);
  }
  return p;
}

// Absent and null fields both keep the defaults of `Profile`, an empty string or 0. Missing ids
// and unknown providers pass here and are caught by `validate`.
Result<Profile> decodeProfile(const base::json& body, bool strict) {
  Profile p;
  if (body.is_null()) return p;
  if (!body.is_object()) return base::fail_plain("the body must be a JSON object");
  FieldReader r;
  for (const auto& [key, v] : body.items()) {
    std::string k = base::ascii_lower(key);
    // Declared inside the loop so that each key starts unset; a null value then cannot pick up the
    // previous key's value.
    std::optional<std::string> s;
    std::optional<int64_t> n;
    bool ok = true;
    if (k == "id" || k == "provider" || k == "label" || k == "config_dir" || k == "tag" ||
        k == "share_group") {
      ok = r.text(v, key, s);
      if (ok && s) {
        if (k == "id") p.ID = *s;
        else if (k == "provider") p.Provider = *s;
        else if (k == "label") p.Label = *s;
        else if (k == "config_dir") p.ConfigDir = *s;
        else if (k == "tag") p.Tag = *s;
        else p.ShareGroup = *s;
      }
    } else if (k == "priority") {
      ok = r.integer(v, key, n);
      if (ok && n) p.Priority = *n;
    } else if (k == "installed" || k == "mcp" || k == "mcp_servers") {
      // computed on every read; a request cannot set them
    } else if (strict) {
      return base::fail_plain(fmt::format("unknown field {}", quote(key)));
    }
    if (!ok) return base::fail_plain(r.error);
  }
  return p;
}

Status validate(Profile& p) {
  if (!re2::RE2::FullMatch(p.ID, idPattern()))
    return base::fail(ErrBadRequest, "id must match [a-z0-9-]{1,40}");
  if (!configVars().contains(p.Provider))
    return base::failf(ErrBadRequest, "unknown provider {}", quote(p.Provider));
  if (!p.ConfigDir.empty()) {
    // The added slashes let one search find ".." as a whole segment anywhere, also at the end:
    // "/home/.." becomes "//home/../" and is refused, while "/home/a..b" passes. The test sees the
    // path as sent, before `clean_path` rewrites it.
    if (!p.ConfigDir.starts_with('/') ||
        ("/" + p.ConfigDir + "/").find("/../") != std::string::npos)
      return base::fail(ErrBadRequest, "config_dir must be an absolute path without ..");
    p.ConfigDir = base::clean_path(p.ConfigDir);
  }
  if (!p.ShareGroup.empty() &&
      (p.Provider != "claude" || !re2::RE2::FullMatch(p.ShareGroup, idPattern())))
    return base::fail(ErrBadRequest, "share_group is claude only and must match [a-z0-9-]{1,40}");
  // This applies to updates too: a patch with an empty label sets the label back to the id.
  if (p.Label.empty()) p.Label = p.ID;
  return {};
}

// The steps build on each other: create the table, add the missing column, seed, commit. An error
// at any step returns before the commit.
Status initProfiles(base::Db& db) {
  auto lease = db.lease();
  auto tx = base::Tx::begin(lease);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = lease.exec(
          "CREATE TABLE IF NOT EXISTS profiles(id TEXT PRIMARY KEY, provider TEXT NOT NULL, "
          "label TEXT NOT NULL, config_dir TEXT NOT NULL, priority INTEGER NOT NULL, "
          "tag TEXT NOT NULL, share_group TEXT NOT NULL)");
      !r)
    return r;

  auto count = [&](std::string_view sql) -> Result<int64_t> {
    auto st = lease.prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    int64_t n = *row ? (*st)->col_int(0) : 0;
    (*st)->reset();
    return n;
  };

  // The CREATE above has no `cooldown_until`, so a fresh table gets the column through the same
  // ALTER as an older one. Asking first matters because SQLite refuses to add a column that
  // exists.
  auto has = count("SELECT COUNT(*) FROM pragma_table_info('profiles') WHERE name = 'cooldown_until'");
  if (!has) return std::unexpected(has.error());
  if (*has == 0) {
    if (auto r = lease.exec(
            "ALTER TABLE profiles ADD COLUMN cooldown_until INTEGER NOT NULL DEFAULT 0");
        !r)
      return r;
  }

  auto rows = count("SELECT COUNT(*) FROM profiles");
  if (!rows) return std::unexpected(rows.error());
  // Seeding looks at the whole table, not at each provider: a deleted default stays away while any
  // other profile remains. Each seeded id equals its provider, as in "claude" and "claude".
  if (*rows == 0) {
    auto st = lease.prepare(
        "INSERT INTO profiles(id, provider, label, config_dir, priority, tag, share_group) "
        "VALUES(?, ?, 'Default', '', 0, '', '')");
    if (!st) return std::unexpected(st.error());
    for (const char* provider : {"claude", "codex", "antigravity", "shell"}) {
      (*st)->reset().bind(1, provider).bind(2, provider);
      if (auto r = (*st)->run(); !r) return r;
    }
  }
  return tx->commit();
}

Result<std::vector<Profile>> readProfiles(base::Db& db, std::string_view suffix,
                                          const std::vector<std::string>& args) {
  auto lease = db.lease();
  auto st = lease.prepare(std::string(kSelect) + std::string(suffix));
  if (!st) return std::unexpected(st.error());
  // SQLite numbers parameters from 1 but result columns from 0, hence the i + 1 here and
  // `col_text(0)` below.
  for (size_t i = 0; i < args.size(); ++i) (*st)->bind(static_cast<int>(i + 1), args[i]);
  std::vector<Profile> out;
  auto rows = (*st)->each([&] {
    Profile p;
    p.ID = (*st)->col_text(0);
    p.Provider = (*st)->col_text(1);
    p.Label = (*st)->col_text(2);
    p.ConfigDir = (*st)->col_text(3);
    p.Priority = (*st)->col_int(4);
    p.Tag = (*st)->col_text(5);
    p.ShareGroup = (*st)->col_text(6);
    p.CooldownUntil = (*st)->col_int(7);
    out.push_back(std::move(p));
  });
  if (!rows) return std::unexpected(rows.error());
  (*st)->reset();
  return out;
}

// --- the manager's operations on profiles ---

Status Manager::initProfiles() { return kiv::session::initProfiles(*db); }

// The shell environment and search path are fetched once and shared by all rows. A provider for
// which `argv` yields no command is reported as not installed; it does not fail the query.
Result<std::vector<Profile>> Manager::queryProfiles(std::string_view suffix,
                                                    const std::vector<std::string>& args) {
  auto rows = readProfiles(*db, suffix, args);
  if (!rows) return rows;
  const ShellEnv sh = shellEnv();
  const std::string path = searchPath();
  for (auto& p : *rows) {
    auto cmd = argv(p.Provider, "", "", true, sh);
    p.Installed = cmd && onSearchPath(cmd->front(), path);
    auto st = mcpState(p);
    p.MCP = std::move(st.state);
    p.MCPServers = std::move(st.servers);
  }
  return rows;
}

Result<std::vector<Profile>> Manager::Profiles() {
  return queryProfiles("ORDER BY provider, priority, id");
}

Result<Profile> Manager::profile(std::string_view id) {
  auto rows = queryProfiles("WHERE id = ?", {std::string(id)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::fail(ErrProfileNotFound, quote(id));
  return std::move(rows->front());
}

// An explicit id wins, and a provider given with it must agree. Without an id the lowest priority
// number is taken, ties going to the smaller id: of priorities 0 and 5, the 0 is chosen. Neither a
// cooldown nor a missing program changes the choice.
Result<Profile> Manager::resolveProfile(std::string_view id, std::string_view provider) {
  if (!id.empty()) {
    auto p = profile(id);
    if (!p) {
      // An unknown id is reported as a bad request here instead of not found; other errors pass
      // through unchanged.
      if (base::is(p.error(), ErrProfileNotFound))
        return base::failf(ErrBadRequest, "unknown profile {}", quote(id));
      return p;
    }
    if (!provider.empty() && provider != p->Provider)
      return base::failf(ErrBadRequest, "profile {} is a {} profile, not {}", quote(id), p->Provider,
                         provider);
    return p;
  }
  auto rows = queryProfiles("WHERE provider = ? ORDER BY priority, id LIMIT 1", {std::string(provider)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::failf(ErrBadRequest, "no profile for provider {}", quote(provider));
  return std::move(rows->front());
}

Result<Profile> Manager::CreateProfile(Profile p) {
  if (auto r = validate(p); !r) return std::unexpected(r.error());
  std::lock_guard lk(pmu);
  {
    auto lease = db->lease();
    auto st = lease.prepare(
        "INSERT INTO profiles(id, provider, label, config_dir, priority, tag, share_group) "
        "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(1, p.ID).bind(2, p.Provider).bind(3, p.Label).bind(4, p.ConfigDir)
        .bind(5, p.Priority).bind(6, p.Tag).bind(7, p.ShareGroup);
    if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
    // With DO NOTHING a duplicate id is no SQL error but a run that changes zero rows, so this
    // count is what detects it.
    if (lease.changes() == 0) return base::failf(ErrProfileConflict, "id {} exists", quote(p.ID));
  }
  // Reading the row back fills the computed fields, which the caller's profile does not carry. The
  // block above has released its lease by then, and this read takes its own.
  return profile(p.ID);
}

Result<Profile> Manager::UpdateProfile(std::string_view id, const ProfilePatch& patch) {
  // Held across read, merge and write; otherwise two patches to different fields could each write
  // back the other's old value.
  std::lock_guard lk(pmu);
  auto p = profile(id);
  if (!p) return p;
  if (patch.Label) p->Label = *patch.Label;
  if (patch.ConfigDir) p->ConfigDir = *patch.ConfigDir;
  if (patch.Priority) p->Priority = *patch.Priority;
  if (patch.Tag) p->Tag = *patch.Tag;
  if (patch.ShareGroup) p->ShareGroup = *patch.ShareGroup;
  // The merged profile is checked, not the patch alone, because rules span fields: a share group
  // is refused here when the stored provider is not claude.
  if (auto r = validate(*p); !r) return std::unexpected(r.error());
  auto lease = db->lease();
  // `cooldown_until` is left out on purpose, so a cooldown recorded since the read above is not
  // overwritten.
  auto st = lease.prepare(
      "UPDATE profiles SET label = ?, config_dir = ?, priority = ?, tag = ?, share_group = ? "
      "WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, p->Label).bind(2, p->ConfigDir).bind(3, p->Priority).bind(4, p->Tag)
      .bind(5, p->ShareGroup).bind(6, p->ID);
  if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  return p;
}

Status Manager::DeleteProfile(std::string_view id) {
  std::lock_guard lk(pmu);
  // Only running sessions block the deletion; ended ones may go on naming a profile that no longer
  // exists.
  for (const auto& info : List())
    if (info.Profile == id && info.Status == kRunning)
      return base::failf(ErrProfileConflict, "profile {} is used by running session {}", quote(id),
                         info.ID);
  auto lease = db->lease();
  auto st = lease.prepare("DELETE FROM profiles WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  (*st)->bind(1, id);
  if (auto r = (*st)->run(); !r) return r;
  if (lease.changes() == 0) return base::fail(ErrProfileNotFound, quote(id));
  return {};
}

}  // namespace kiv::session
