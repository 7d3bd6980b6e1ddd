/*
 * Checks how profiles are stored, validated, listed, picked for a new session and read from JSON.
 * Tests on the fixture go through a real manager and a real SQLite file, so they also see what a
 * restart keeps; the others call the table setup, the validation and the JSON functions directly.
 * The fixture opens the log first and builds the manager on it, and restarts by closing both in
 * the opposite order. Sessions are put straight into the manager's table, so no agent program has
 * to run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/sqlite.h"
#include "eventlog/log.h"
#include "session/profile.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::session {
namespace {

namespace fs = std::filesystem;
using kiv::testing::TempDir;
using kiv::testing::write_script;

// A manager over an event database in a temporary folder, with a search path
// on which only `claude` is installed. Reopen() restarts it on the same file.
struct Profiles : ::testing::Test {
  // Members are destroyed from last to first: the manager goes before the log it was built on, and
  // the log before the folder that holds its file. Keep this order.
  TempDir dir;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<Manager> m;

  void SetUp() override {
    write_script(dir.path / "bin" / "claude", "#!/bin/sh\n");
    fs::create_directories(dir.path / "home");
    Reopen();
  }
  // The manager has to go before the log, since it was created from a reference to it. The search
  // path and environment are fields of the manager, so each restart sets them again. A failed
  // ASSERT leaves only this function, not the test that called it.
  void Reopen() {
    m.reset();
    log.reset();
    auto l = eventlog::Log::Open((dir.path / "events.db").string());
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
    auto mm = NewManager(*log, (dir.path / "data").string());
    ASSERT_TRUE(mm) << mm.error().message();
    m = std::move(*mm);
    m->LoginPath = (dir.path / "bin").string();
    m->BaseEnv = {"HOME=" + (dir.path / "home").string(), "PATH=/usr/bin:/bin"};
  }
  // The ids in the order the manager lists them. A failed read is recorded as a test failure and
  // gives an empty list.
  std::vector<std::string> ids() {
    auto ps = m->Profiles();
    EXPECT_TRUE(ps) << ps.error().message();
    std::vector<std::string> out;
    if (ps)
      for (auto& p : *ps) out.push_back(p.ID);
    return out;
  }
  // Leaves Label, ConfigDir and ShareGroup at their defaults, so a profile created from it takes
  // its id as its label.
  Profile make(std::string id, std::string provider, int64_t priority = 0, std::string tag = "") {
    Profile p;
    p.ID = std::move(id);
    p.Provider = std::move(provider);
    p.Priority = priority;
    p.Tag = std::move(tag);
    return p;
  }
  // Puts a session with that profile and status into the manager's table.
  void addSession(std::string id, std::string profile, std::string_view status) {
    // The info can be filled in without a lock because no other thread knows the session yet; only
    // the insertion into the shared table needs the manager's mutex.
    auto s = std::make_shared<Session>(m.get(), log.get(), id);
    s->info.ID = id;
    s->info.Profile = profile;
    s->info.Status = std::string(status);
    std::lock_guard lk(m->mu);
    m->sessions[id] = s;
  }
};

using ::testing::ElementsAre;

// Defaults are seeded at a start that finds the table empty, not at one where a single default is
// missing. The fixed order also matters for the indexes used below: 1 is claude, 2 codex and 3
// shell.
TEST_F(Profiles, SeededOnceAndListedInProviderOrder) {
  auto ps = m->Profiles();
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 4u);
  EXPECT_THAT(ids(), ElementsAre("antigravity", "claude", "codex", "shell"));
  for (const auto& p : *ps) {
    EXPECT_EQ(p.Label, "Default");
    EXPECT_EQ(p.Provider, p.ID);
    EXPECT_EQ(p.ConfigDir, "");
    EXPECT_EQ(p.CooldownUntil, 0);
  }
  EXPECT_TRUE((*ps)[1].Installed);   // claude is on the search path
  EXPECT_FALSE((*ps)[2].Installed);  // codex is not
  // The MCP state is separate from Installed: shell has no support for it, while claude supports
  // it but has no registration.
  EXPECT_EQ((*ps)[3].MCP, "unsupported");
  EXPECT_EQ((*ps)[1].MCP, "missing");

  // Deleting one does not bring it back at the next start.
  ASSERT_TRUE(m->DeleteProfile("codex"));
  Reopen();
  EXPECT_THAT(ids(), ElementsAre("antigravity", "claude", "shell"));
  // Deleting all seeds the four again.
  for (auto id : {"antigravity", "claude", "shell"}) ASSERT_TRUE(m->DeleteProfile(id));
  // The list stays empty while this manager lives, as seeding belongs to the start and not to
  // listing.
  EXPECT_TRUE(ids().empty());
  Reopen();
  EXPECT_THAT(ids(), ElementsAre("antigravity", "claude", "codex", "shell"));
}

TEST_F(Profiles, OlderTableGetsTheCooldownColumnAndKeepsItsRows) {
  // Both owners of the file are closed before it is removed, so that the table below is made in a
  // new database.
  m.reset();
  log.reset();
  fs::remove(dir.path / "events.db");
  {
    // The block closes this connection before the manager opens the same file. The table is
    // written without a cooldown column.
    auto db = base::Db::open((dir.path / "events.db").string());
    ASSERT_TRUE(db);
    auto l = (*db)->lease();
    ASSERT_TRUE(l.exec(
        "CREATE TABLE profiles(id TEXT PRIMARY KEY, provider TEXT NOT NULL, label TEXT NOT NULL, "
        "config_dir TEXT NOT NULL, priority INTEGER NOT NULL, tag TEXT NOT NULL, "
        "share_group TEXT NOT NULL);"
        "INSERT INTO profiles VALUES('work', 'codex', 'Work', '/cfg/w', 3, 'team', '')"));
  }
  Reopen();
  auto ps = m->Profiles();
  ASSERT_TRUE(ps);
  // One row and no defaults beside it: a table that already holds a profile is not seeded.
  ASSERT_EQ(ps->size(), 1u);
  EXPECT_EQ((*ps)[0].ID, "work");
  EXPECT_EQ((*ps)[0].Label, "Work");
  EXPECT_EQ((*ps)[0].Priority, 3);
  EXPECT_EQ((*ps)[0].CooldownUntil, 0);
}

// Runs the table setup on a bare database, with no log or manager around it.
TEST(ProfilesTable, FailedMigrationStopsTheStart) {
  TempDir dir;
  auto db = base::Db::open((dir.path / "events.db").string());
  ASSERT_TRUE(db);
  {
    auto l = (*db)->lease();
    // A "profiles" that cannot take the column: the start must fail, not go on
    // without cooldowns.
    ASSERT_TRUE(l.exec("CREATE TABLE t(x); CREATE VIEW profiles AS SELECT x AS id FROM t"));
  }
  auto r = initProfiles(**db);
  ASSERT_FALSE(r);
  // The text is SQLite's own, so the cause of the failure reaches the caller.
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("Cannot add a column to a view"));
}

TEST(ProfileRules, Validation) {
  struct Case {
    std::string id, provider, config_dir, share_group, label;
    const char* error;         // empty: accepted
    // Rows that leave this out expect an empty folder.
    std::string want_dir = "";  // the cleaned folder
  } cases[] = {
      {"work-2", "claude", "", "", "", ""},
      {std::string(40, 'a'), "codex", "", "", "", ""},
      {std::string(41, 'a'), "codex", "", "", "", "bad request: id must match [a-z0-9-]{1,40}"},
      {"Work", "codex", "", "", "", "bad request: id must match [a-z0-9-]{1,40}"},
      {"", "codex", "", "", "", "bad request: id must match [a-z0-9-]{1,40}"},
      {"a_b", "codex", "", "", "", "bad request: id must match [a-z0-9-]{1,40}"},
      {"a\n", "codex", "", "", "", "bad request: id must match [a-z0-9-]{1,40}"},
      {"x", "gemini", "", "", "", "bad request: unknown provider \"gemini\""},
      {"x", "", "", "", "", "bad request: unknown provider \"\""},
      {"x", "claude", "/cfg//a/./b/", "", "", "", "/cfg/a/b"},
      {"x", "claude", "/", "", "", "", "/"},
      {"x", "claude", "/cfg/a..b", "", "", "", "/cfg/a..b"},
      {"x", "claude", "/cfg/../etc", "", "", "bad request: config_dir must be an absolute path without .."},
      {"x", "claude", "/cfg/..", "", "", "bad request: config_dir must be an absolute path without .."},
      {"x", "claude", "~/cfg", "", "", "bad request: config_dir must be an absolute path without .."},
      {"x", "claude", "cfg", "", "", "bad request: config_dir must be an absolute path without .."},
      {"x", "claude", "", "team-a", "", ""},
      {"x", "codex", "", "team-a", "",
       "bad request: share_group is claude only and must match [a-z0-9-]{1,40}"},
      {"x", "claude", "", "Team", "",
       "bad request: share_group is claude only and must match [a-z0-9-]{1,40}"},
      {"x", "codex", "", "", "Mine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.provider + " " + c.config_dir + " " + c.share_group);
    Profile p;
    p.ID = c.id;
    p.Provider = c.provider;
    p.ConfigDir = c.config_dir;
    p.ShareGroup = c.share_group;
    p.Label = c.label;
    // Validation also edits the profile in place: it cleans the folder and fills in an empty
    // label, which is why p is checked again after success.
    auto r = validate(p);
    // An accepted row has an empty string here, whose first character is the terminating zero.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), ErrBadRequest));
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Cleaning drops doubled slashes, "." parts and a trailing slash, so "/cfg//a/./b/" becomes
    // "/cfg/a/b", while "/" stays whole. Only a full ".." part is refused; the dots in "/cfg/a..b"
    // are part of a name.
    EXPECT_EQ(p.ConfigDir, c.want_dir);
    EXPECT_EQ(p.Label, c.label.empty() ? c.id : c.label);
  }
}

TEST_F(Profiles, CreateUpdateDelete) {
  Profile p = make("work", "codex", -5, "team");
  p.ConfigDir = "/cfg//work/";
  p.Installed = true;  // computed fields of the input are ignored
  p.MCP = "registered";
  p.CooldownUntil = 99;
  auto made = m->CreateProfile(p);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Label, "work");
  EXPECT_EQ(made->ConfigDir, "/cfg/work");
  EXPECT_EQ(made->Priority, -5);
  EXPECT_FALSE(made->Installed);
  EXPECT_EQ(made->MCP, "missing");
  EXPECT_EQ(made->CooldownUntil, 0);

  // A second create of the id fails and leaves the row alone.
  auto dup = m->CreateProfile(make("work", "claude", 7));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::is(dup.error(), ErrProfileConflict));
  EXPECT_EQ(dup.error().message(), "profile conflict: id \"work\" exists");
  // The refused create asked for claude, so codex here shows that the row was not overwritten.
  EXPECT_EQ(m->profile("work")->Provider, "codex");

  // An empty patch rewrites nothing; an empty label becomes the id again.
  auto same = m->UpdateProfile("work", {});
  ASSERT_TRUE(same);
  // Comparing the JSON text covers the written fields in one go; the cooldown is not among them.
  EXPECT_EQ(base::dump(base::ordered_json(*same)), base::dump(base::ordered_json(*m->profile("work"))));
  ASSERT_TRUE(m->UpdateProfile("work", {.Label = "Work account", .Priority = 2}));
  EXPECT_EQ(m->profile("work")->Label, "Work account");
  auto relabelled = m->UpdateProfile("work", {.Label = "", .ConfigDir = "/other/./dir/"});
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->Label, "work");
  EXPECT_EQ(relabelled->ConfigDir, "/other/dir");
  // Set by the patch before this one, and kept because this one did not name it.
  EXPECT_EQ(relabelled->Priority, 2);
  EXPECT_EQ(m->profile("work")->ConfigDir, "/other/dir");

  // A refused patch writes nothing.
  auto bad = m->UpdateProfile("work", {.Tag = "new", .ShareGroup = "grp"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad request: share_group is claude only and must match [a-z0-9-]{1,40}");
  EXPECT_EQ(m->profile("work")->Tag, "team");

  auto missing = m->UpdateProfile("nope", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrProfileNotFound));
  EXPECT_EQ(missing.error().message(), "profile not found: \"nope\"");

  ASSERT_TRUE(m->DeleteProfile("work"));
  // Deleting an absent profile is an error, not a silent success.
  auto again = m->DeleteProfile("work");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "profile not found: \"work\"");
}

TEST_F(Profiles, DeleteRefusedWhileARunningSessionUsesIt) {
  ASSERT_TRUE(m->CreateProfile(make("work", "claude")));
  addSession("00000000000100000000", "work", kRunning);
  addSession("00000000000200000000", "work", kRunning);
  addSession("00000000000300000000", "work", kExited);
  addSession("00000000000400000000", "claude", kRunning);
  // Two sessions block the delete and the message names the one with the larger id. The third has
  // exited and the fourth uses another profile, so neither counts.
  auto r = m->DeleteProfile("work");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrProfileConflict));
  EXPECT_EQ(r.error().message(),
            "profile conflict: profile \"work\" is used by running session 00000000000200000000");
  for (auto id : {"00000000000100000000", "00000000000200000000"}) {
    auto s = m->Get(id);
    ASSERT_TRUE(s);
    // The status of a session in the table is guarded by the session's own mutex, not the
    // manager's.
    std::lock_guard lk((*s)->mu);
    (*s)->info.Status = std::string(kExited);
  }
  // Exited sessions that still name the profile do not hold it back.
  EXPECT_TRUE(m->DeleteProfile("work"));
}

// A named profile must exist and fit the provider, if one is given. Without a name the provider's
// profile with the lowest priority number wins, so codex-z at -9 comes before the two at -1.
TEST_F(Profiles, ResolveForANewSession) {
  ASSERT_TRUE(m->CreateProfile(make("codex-b", "codex", -1)));
  ASSERT_TRUE(m->CreateProfile(make("codex-a", "codex", -1)));
  ASSERT_TRUE(m->CreateProfile(make("codex-z", "codex", -9)));
  struct Case {
    const char* profile;
    const char* provider;
    const char* want;  // id, or the error
    bool ok;
  } cases[] = {
      {"claude", "", "claude", true},
      {"claude", "claude", "claude", true},
      {"claude", "codex", "bad request: profile \"claude\" is a claude profile, not codex", false},
      {"ghost", "", "bad request: unknown profile \"ghost\"", false},
      {"", "codex", "codex-z", true},
      {"", "gemini", "bad request: no profile for provider \"gemini\"", false},
      {"", "", "bad request: no profile for provider \"\"", false},
  };
  for (const auto& c : cases) {
    auto r = m->resolveProfile(c.profile, c.provider);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->ID, c.want);
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_TRUE(base::is(r.error(), ErrBadRequest));
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // This leaves codex-a and codex-b tied at -1. codex-b was created first, so the order of
  // creation does not decide.
  ASSERT_TRUE(m->DeleteProfile("codex-z"));
  // Equal priorities: the smaller id.
  EXPECT_EQ(m->resolveProfile("", "codex")->ID, "codex-a");
}

TEST_F(Profiles, HandEditedRowWithUnknownProviderIsListedNotInstalled) {
  {
    // Writing through the database skips validation, which would refuse this provider. The block
    // gives the lease back before the manager lists the profiles.
    auto l = m->DB().lease();
    ASSERT_TRUE(l.exec("INSERT INTO profiles(id, provider, label, config_dir, priority, tag, share_group) "
                       "VALUES('odd', 'gemini', 'Odd', '', 0, '', '')"));
  }
  auto ps = m->Profiles();
  ASSERT_TRUE(ps);
  // The four defaults and the odd row: one unknown provider does not make the whole listing fail.
  ASSERT_EQ(ps->size(), 5u);
  auto odd = std::find_if(ps->begin(), ps->end(), [](auto& p) { return p.ID == "odd"; });
  ASSERT_NE(odd, ps->end());
  EXPECT_FALSE(odd->Installed);
  EXPECT_EQ(odd->MCP, "unsupported");
}

TEST(ProfileJSON, WriterAndReaders) {
  Profile p;
  p.ID = "w";
  p.Provider = "claude";
  p.Label = "W";
  p.Priority = -2;
  p.MCP = "missing";
  // Set to a value other than zero so that its absence from the text below means something: the
  // cooldown is not written out.
  p.CooldownUntil = 5;
  base::ordered_json list = std::vector<Profile>{p};
  EXPECT_EQ(base::dump(list),
            R"([{"id":"w","provider":"claude","label":"W","config_dir":"","priority":-2,"tag":"",)"
            R"("share_group":"","installed":false,"mcp":"missing","mcp_servers":[]}])");

  auto parse = [](const char* text) { return *base::parse_json(text); };
  // Keys match in any letter case and a null is taken as not given. The computed fields are
  // accepted even in strict mode, so a client can send back what it was given, but their values
  // are dropped.
  auto got = decodeProfile(parse(R"({"ID":"w","Provider":"codex","priority":4,"label":null,)"
                                 R"("installed":true,"mcp":"registered","mcp_servers":["github"]})"),
                           true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "w");
  EXPECT_EQ(got->Provider, "codex");
  EXPECT_EQ(got->Priority, 4);
  EXPECT_FALSE(got->Installed);
  EXPECT_TRUE(got->MCPServers.empty());

  auto patch = decodeProfilePatch(parse(R"({"Label":"x","config_dir":null,"PRIORITY":-1})"), true);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->Label, "x");
  // A null leaves the field unset, so the patch would keep the stored folder rather than clear it.
  EXPECT_FALSE(patch->ConfigDir);
  EXPECT_EQ(patch->Priority, -1);
  EXPECT_FALSE(patch->Tag);

  struct Bad {
    const char* body;
    bool strict;
  } bads[] = {
      {R"({"label":"x","extra":1})", true},
      {R"({"priority":1.5})", false},
      {R"({"priority":"1"})", false},
      {R"({"priority":18446744073709551615})", false},
      {R"({"tag":7})", false},
      {R"(["label"])", false},
  };
  // Both decoders must refuse each body. 18446744073709551615 is 2^64 - 1, too large for the
  // signed 64-bit priority, and has to fail rather than wrap to -1.
  for (const auto& b : bads) {
    EXPECT_FALSE(decodeProfilePatch(parse(b.body), b.strict)) << b.body;
    EXPECT_FALSE(decodeProfile(parse(b.body), b.strict)) << b.body;
  }
  // The first body from the table again, now not strict: an unknown key is an error in strict mode
  // only.
  EXPECT_TRUE(decodeProfilePatch(parse(R"({"label":"x","extra":1})"), false));
}

}  // namespace
}  // namespace kiv::session
