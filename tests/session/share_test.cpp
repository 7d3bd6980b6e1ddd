/*
 * Checks the sharing of one profile's history folder with the first profile of its group, first as
 * a plan and then as work on disk. The table test calls shareSteps on small trees and compares the
 * planned command lines, without running them. The Share fixture builds a real log, a manager and
 * two profile folders, and its tests call ShareHistory for dry runs, real runs, failing steps and
 * refused profiles. Tests that must show nothing was touched compare a listing of the tree taken
 * before the call with one taken after.
 */
#include "session/share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "eventlog/log.h"
#include "base/process.h"
#include "session/profile.h"
#include "session/session.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::session {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using Steps = std::vector<std::vector<std::string>>;

TEST(ShareSteps, Table) {
  // A fixed stamp makes the backup and moved-aside names predictable, so whole command lines can
  // be compared.
  const std::string T = "20260102-030405";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tree;  // builds the folders below the case's root
    std::string first, dir;                     // relative to the root
    // Called with S = first/projects, O = dir/projects and D = dir, all absolute, because the
    // temporary root is known only once the case runs.
    std::function<Steps(const std::string& S, const std::string& O, const std::string& D)> want;
  };
  auto none = [](auto&&...) { return Steps{}; };
  auto mk = [](std::vector<std::string> dirs) {
    // Captures dirs by value: the returned function runs after mk has returned.
    return [dirs](const fs::path& r) {
      for (const auto& d : dirs) fs::create_directories(r / d);
    };
  };
  const Case cases[] = {
      {"the first profile itself", mk({"p/projects"}), "p", "p", none},
      {"projects already a link", [](const fs::path& r) {
         fs::create_directories(r / "p/projects");
         fs::create_directories(r / "d");
         fs::create_directory_symlink(r / "p/projects", r / "d/projects");
       }, "p", "d", none},
      {"projects a dangling link", [](const fs::path& r) {
         fs::create_directories(r / "d");
         // The target does not exist, so a check that follows links would take projects for
         // absent; the link itself is enough to leave the plan empty.
         fs::create_directory_symlink(r / "gone", r / "d/projects");
       }, "p", "d", none},
      {"both folders present", mk({"p/projects", "d/projects"}), "p", "d",
       [&](auto& S, auto& O, auto&) {
         // Both backups come before the merge, so a failure there still leaves copies. The slash
         // after each source makes rsync copy the folder's contents, not the folder itself.
         // --ignore-existing lets the shared copy win when both have a file. The move must precede
         // the link: with O still a directory, ln -s would put the new link inside it.
         return Steps{{"rsync", "-a", S + "/", S + ".bak-" + T + "/"},
                      {"rsync", "-a", O + "/", O + ".bak-" + T + "/"},
                      {"rsync", "-a", "--ignore-existing", O + "/", S + "/"},
                      {"mv", O, O + ".before-share-" + T},
                      {"ln", "-s", S, O}};
       }},
      {"no own history", mk({"p/projects"}), "p", "d",
       [&](auto& S, auto& O, auto& D) {
         // With no folder at O there is nothing to back up, merge or move; D is created first
         // because the link needs a parent.
         return Steps{{"rsync", "-a", S + "/", S + ".bak-" + T + "/"}, {"mkdir", "-p", "-m", "700", D}, {"ln", "-s", S, O}};
       }},
      {"no shared folder", mk({"d/projects"}), "p", "d",
       [&](auto& S, auto& O, auto&) {
         // S is created empty as the merge's target and gets no backup; the remaining steps are
         // those of the case with both folders.
         return Steps{{"mkdir", "-p", S},
                      {"rsync", "-a", O + "/", O + ".bak-" + T + "/"},
                      {"rsync", "-a", "--ignore-existing", O + "/", S + "/"},
                      {"mv", O, O + ".before-share-" + T},
                      {"ln", "-s", S, O}};
       }},
      {"configuration folders linked to each other", [](const fs::path& r) {
         fs::create_directories(r / "p/projects");
         // d/projects and p/projects are one folder here under two paths, so moving O aside would
         // take S away too.
         fs::create_directory_symlink(r / "p", r / "d");
       }, "p", "d", none},
      // The old first profile shared into the new first, whose projects is
      // already a link to the old one's real folder: linking would loop.
      {"priorities swapped after sharing", [](const fs::path& r) {
         fs::create_directories(r / "a/projects");
         fs::create_directories(r / "b");
         fs::create_directory_symlink(r / "a/projects", r / "b/projects");
       }, "b", "a", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("kiv-share");
    c.tree(tmp.path);
    std::string P = (tmp.path / c.first).string(), D = (tmp.path / c.dir).string();
    EXPECT_EQ(shareSteps(P, D, T), c.want(P + "/projects", D + "/projects", D));
  }
}

// A manager with a share group of two claude profiles whose configuration
// folders are in a temporary folder.
struct Share : ::testing::Test {
  // Members are destroyed in reverse order: the manager goes before the log it was built on, and
  // the folder holding the database goes last.
  TempDir dir{"kiv-share"};
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<Manager> m;
  fs::path one, two;

  void SetUp() override {
    auto l = eventlog::Log::Open((dir.path / "events.db").string());
    ASSERT_TRUE(l) << l.error().message();
    log = std::move(*l);
    auto mm = NewManager(*log, (dir.path / "data").string());
    ASSERT_TRUE(mm) << mm.error().message();
    m = std::move(*mm);
    // Steps find their programs on this path; the failure test points it elsewhere to take rsync
    // away.
    m->LoginPath = "/usr/bin:/bin";
    one = dir.path / "one";
    two = dir.path / "two";
    add("one", "claude", one.string(), "team", 0);
    add("two", "claude", two.string(), "team", 1);
    // p1/a.jsonl exists on both sides with different text and p2/b.jsonl on one side, so a merge
    // shows both what it keeps and what it adds.
    write_file(one / "projects/p1/a.jsonl", "shared a\n");
    write_file(two / "projects/p1/a.jsonl", "own a\n");
    write_file(two / "projects/p2/b.jsonl", "own b\n");
  }
  // A failed assertion here leaves add alone, not the test that called it.
  void add(std::string id, std::string provider, std::string config, std::string group, int64_t prio) {
    Profile p;
    p.ID = std::move(id);
    p.Provider = std::move(provider);
    p.ConfigDir = std::move(config);
    p.ShareGroup = std::move(group);
    p.Priority = prio;
    auto r = m->CreateProfile(p);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Every path below the folder with its kind and content, for comparing
  // whole trees.
  std::string listing() {
    std::string out;
    std::vector<std::string> lines;
    for (auto& e : fs::recursive_directory_iterator(dir.path)) {
      std::string rel = fs::relative(e.path(), dir.path).string();
      // The log and the manager write these themselves, so they may change without any step having
      // run.
      if (rel.starts_with("events.db") || rel.starts_with("data")) continue;
      // Links are tested first because is_regular_file follows them. The iterator does not descend
      // into linked folders, so a shared projects shows as a single line with its target.
      if (e.is_symlink())
        lines.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
      else if (e.is_regular_file())
        lines.push_back(rel + ": " + read_file(e.path()));
      else
        lines.push_back(rel + "/");
    }
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> named(const fs::path& folder, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Share, DryRunThenRealRunThenNothingLeft) {
  std::string before = listing();
  ShareResult r;
  // The second argument asks for a dry run: the steps are filled in but not carried out.
  ASSERT_TRUE(m->ShareHistory("two", true, r));
  EXPECT_FALSE(r.applied);
  ASSERT_EQ(r.steps.size(), 5u);
  // The rest of this line holds the time of planning, so just its start is compared.
  EXPECT_THAT(r.steps[0], ::testing::StartsWith("rsync -a " + (one / "projects/").string() + " "));
  EXPECT_EQ(r.steps[4], "ln -s " + (one / "projects").string() + " " + (two / "projects").string());
  EXPECT_EQ(listing(), before);

  auto st = m->ShareHistory("two", false, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.applied);
  EXPECT_TRUE(fs::is_symlink(two / "projects"));
  EXPECT_EQ(fs::read_symlink(two / "projects"), one / "projects");
  // Merged without overwriting what the shared folder had.
  EXPECT_EQ(read_file(one / "projects/p1/a.jsonl"), "shared a\n");
  EXPECT_EQ(read_file(one / "projects/p2/b.jsonl"), "own b\n");
  // Both backups and the moved-aside folder are kept.
  ASSERT_EQ(named(one, "projects.bak-").size(), 1u);
  EXPECT_EQ(read_file(one / named(one, "projects.bak-")[0] / "p1/a.jsonl"), "shared a\n");
  ASSERT_EQ(named(two, "projects.bak-").size(), 1u);
  EXPECT_EQ(read_file(two / named(two, "projects.bak-")[0] / "p1/a.jsonl"), "own a\n");
  ASSERT_EQ(named(two, "projects.before-share-").size(), 1u);

  // projects is now a link, so the plan is empty; the same r is passed again and its applied, true
  // after the last run, must go back to false.
  ASSERT_TRUE(m->ShareHistory("two", false, r));
  EXPECT_TRUE(r.steps.empty());
  EXPECT_FALSE(r.applied);
  ASSERT_TRUE(m->ShareHistory("one", false, r));
  EXPECT_TRUE(r.steps.empty());
}

TEST_F(Share, FailedStepStopsThePlan) {
  // Everything but rsync.
  fs::create_directories(dir.path / "bin");
  // Links to the real tools leave rsync as the one program the plan cannot find, and rsync is its
  // first step.
  for (auto prog : {"mkdir", "mv", "ln"}) fs::create_symlink("/bin/" + std::string(prog), dir.path / "bin" / prog);
  m->LoginPath = (dir.path / "bin").string();
  std::string before = listing();
  ShareResult r;
  auto st = m->ShareHistory("two", false, r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("share-history stopped at step 1 (rsync -a " + (one / "projects/").string()));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("), earlier backups kept: "));
  // A failed step carries no sentinel, unlike the refusals below, which callers can tell apart by
  // kind.
  EXPECT_EQ(st.error().sentinel(), nullptr);
  EXPECT_FALSE(r.applied);
  // The full plan is reported even though it stopped at the first step.
  EXPECT_EQ(r.steps.size(), 5u);
  EXPECT_EQ(listing(), before);

  // What the step wrote follows its failure only when it wrote something.
  // (The step's line names a backup stamped with the second it was planned.)
  auto stopped = [&] { return "share-history stopped at step 1 (" + r.steps[0] + "), earlier backups kept: "; };
  // stopped reads r when called, so after each later run it names the backup stamped in that run's
  // plan.
  EXPECT_EQ(st.error().message(), stopped() + base::look_path("rsync", m->LoginPath).error().message());
  struct Case {
    const char* rsync;
    // What follows the common prefix: output of blanks alone adds nothing, while "  rsync: no
    // space left  " is trimmed and joined to the status after a colon.
    std::string tail;
  } cases[] = {
      {"exit 23", "exit status 23"},
      {"echo '  ' >&2; exit 23", "exit status 23"},
      {"echo '  rsync: no space left  ' >&2; exit 11", "exit status 11: rsync: no space left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rsync);
    kiv::testing::write_script(dir.path / "bin" / "rsync", std::string("#!/bin/sh\n") + c.rsync + "\n");
    // Taken after the script is written, since bin lies inside the listed tree.
    const std::string was = listing();
    st = m->ShareHistory("two", false, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), stopped() + c.tail);
    EXPECT_EQ(listing(), was);
  }
}

TEST_F(Share, Refusals) {
  // cx has the wrong provider and no group, solo lacks the group, and nodir lacks the
  // configuration folder; each gets the same message, even on a dry run.
  add("cx", "codex", (dir.path / "cx").string(), "", 0);
  add("solo", "claude", (dir.path / "solo").string(), "", 0);
  add("nodir", "claude", "", "team", 0);
  for (auto id : {"cx", "solo", "nodir"}) {
    SCOPED_TRACE(id);
    ShareResult r;
    auto st = m->ShareHistory(id, true, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrBadRequest));
    EXPECT_EQ(st.error().message(), "bad request: share-history needs a claude profile with share_group and config_dir");
  }
  ShareResult r;
  // An unknown id is a different kind of error from a profile that exists but cannot share.
  auto st = m->ShareHistory("nobody", true, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrProfileNotFound));
}

}  // namespace
}  // namespace kiv::session
