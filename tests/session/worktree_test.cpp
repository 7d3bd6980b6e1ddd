// Worktrees in real git repositories, their removal, and issues.
#include <signal.h>
#include <sys/stat.h>

#include <mutex>

#include "eventlog/types.h"
#include "session/git.h"
#include "session/worktree.h"
#include "term_fixture.h"

// Requests are written with designated initializers naming only what a case
// sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::session {
namespace {

using namespace testing_term;

// Starts sessions in worktrees of throwaway git repositories and checks what a start, a failed
// start or a removal leaves on disk, in git and in the event log. makeRepo builds the repository,
// startScript runs a program in a session on it, and waitDone comes before a Remove. git() both
// prepares the repository and reads its state back, so those checks rest on git's own answer
// rather than on the manager's. The later cases call the folder removal and the commit lookup
// directly, then cover the rules for an issue and for linking a pull request to it.
class WorktreeTest : public TermTest {
 protected:
  // A repository with one commit, named "proj".
  fs::path makeRepo(bool commit = true) {
    // This name returns in the worktree's folder, "proj-" plus the session ID.
    fs::path repo = root / "proj";
    fs::create_directories(repo / "src");
    write_file(repo / "src" / "main.c", "int main(void) { return 0; }\n");
    git(repo, {"init", "-q"});
    if (commit) {
      git(repo, {"add", "-A"});
      // The identity is given on the command line because git refuses to commit without one, and
      // the machine running the test may have none configured.
      git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
    }
    return repo;
  }
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    auto g = gitRun(dir.string(), true, args);
    EXPECT_TRUE(g.ok()) << g.out;
    // Trimming drops the final newline and the blanks git puts before branch names, so callers can
    // compare whole strings.
    return std::string(base::trim(g.out));
  }
};

TEST_F(WorktreeTest, SessionRunsInItsOwnWorktreeUntilRemoved) {
  fs::path repo = makeRepo();
  // A folder git does not track: the new worktree lacks it.
  fs::create_directories(repo / "notes" / "deep");
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  auto info = startScript("pwd; git rev-parse --abbrev-ref HEAD",
                          CreateReq{.Cwd = (repo / "notes" / "deep").string(), .Worktree = true});
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->Worktree);
  const Worktree wt = *info->Worktree;
  EXPECT_EQ(wt.Repo, repo.string());
  EXPECT_EQ(wt.Path, (data / "worktrees" / ("proj-" + info->ID)).string());
  EXPECT_EQ(wt.Branch, "kiv/" + info->ID);
  // The folder's place inside the repository carries over: <repo>/notes/deep becomes
  // <worktree>/notes/deep, which the start has to create because the checkout brings no untracked
  // folders.
  EXPECT_EQ(info->Cwd, wt.Path + "/notes/deep");
  EXPECT_EQ(info->BaseCommit, head);
  std::string out = followToEnd(info->ID);
  // The program writes to a terminal, which turns each "\n" into "\r\n".
  EXPECT_EQ(out, info->Cwd + "\r\nkiv/" + info->ID + "\r\n");

  auto evs = events(info->ID);
  ASSERT_GE(evs.size(), 2u);
  auto started = base::parse_json(evs[0].Payload);
  // A session that makes its own worktree reports it in the separate event checked next;
  // "worktree" appears in session.started when the session joins an existing one.
  EXPECT_FALSE(started->contains("worktree"));
  EXPECT_EQ((*started)["base_commit"], head);
  EXPECT_EQ(evs[1].Type, "worktree.created");
  // The payload is compared as text, so the key order repo, path, branch matters too. Doubled
  // braces are fmt's way to write one literal brace.
  EXPECT_EQ(evs[1].Payload, fmt::format(R"({{"repo":"{}","path":"{}","branch":"{}"}})", wt.Repo, wt.Path, wt.Branch));

  waitDone(info->ID);
  ASSERT_TRUE(m->Remove(info->ID));
  EXPECT_FALSE(fs::exists(wt.Path));
  // git keeps its own record of a worktree inside the repository, and deleting the folder alone
  // would leave it listed.
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(wt.Path), std::string::npos) << "not pruned";
  // While a worktree still has the branch checked out, git lists it with a leading "+", so this
  // equality also shows that the branch was released.
  EXPECT_EQ(git(repo, {"branch", "--list", wt.Branch}), wt.Branch) << "the branch stays";
}

TEST_F(WorktreeTest, FolderOutsideAnyRepositoryIsRefused) {
  fs::create_directories(root / "plain");
  auto r = startScript("true", CreateReq{.Cwd = (root / "plain").string(), .Worktree = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrNotGitRepo));
  EXPECT_EQ(r.error().message(), "not a git repository: " + (root / "plain").string());
  // The folder may exist as long as it is empty. exists() goes first because is_empty() throws on
  // a missing path.
  EXPECT_FALSE(fs::exists(data / "worktrees") && !fs::is_empty(data / "worktrees"));
  EXPECT_TRUE(m->List().empty());
}

TEST_F(WorktreeTest, SharedWorktreeGoesWithItsLastSession) {
  fs::path repo = makeRepo();
  auto first = startScript("true", CreateReq{.Cwd = repo.string(), .Worktree = true});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Cwd, first->Worktree->Path);
  // InWorktree hands over the existing worktree instead of asking for a new one, so both sessions
  // now depend on the same folder.
  auto second = startScript("true", CreateReq{.Cwd = first->Worktree->Path, .InWorktree = first->Worktree});
  ASSERT_TRUE(second) << second.error().message();
  waitDone(first->ID);
  waitDone(second->ID);

  auto evs = events(second->ID);
  auto started = base::parse_json(evs[0].Payload);
  EXPECT_EQ((*started)["worktree"]["branch"], first->Worktree->Branch);
  for (auto& e : evs) EXPECT_NE(e.Type, "worktree.created");

  // The session that made the worktree goes first, which shows that deletion depends on who still
  // uses the folder and not on who created it.
  ASSERT_TRUE(m->Remove(first->ID));
  EXPECT_TRUE(fs::exists(first->Worktree->Path)) << "still used by the continuation";
  ASSERT_TRUE(m->Remove(second->ID));
  EXPECT_FALSE(fs::exists(first->Worktree->Path));
}

// A start that fails after its worktree was made leaves no worktree, no
// branch, no process and no session.
TEST_F(WorktreeTest, FailedStartUndoesEverything) {
  fs::path repo = makeRepo();
  // A file in HEAD that the user's checkout has turned into a folder: the
  // session's folder cannot be made inside the new worktree.
  write_file(repo / "doc", "x");
  git(repo, {"add", "-A"});
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "doc"});
  fs::remove(repo / "doc");
  fs::create_directories(repo / "doc");

  struct Case {
    const char* name;
    fs::path cwd;
    bool refuseStart;  // the event log refuses "session.started"
    const char* message;
  } cases[] = {
      {"session folder cannot be made", repo / "doc", false, "Not a directory"},
      {"start cannot be recorded", repo, true, "injected"},
  };
  fs::path pidfile = root / "pid";
  for (auto& c : cases) {
    // The trigger is not dropped again, so a case that needs its start recorded cannot follow this
    // one. The block also ends the lease before startScript needs the database.
    if (c.refuseStart) {
      auto l = m->DB().lease();
      ASSERT_TRUE(l.exec("CREATE TRIGGER no_starts BEFORE INSERT ON events WHEN NEW.type = 'session.started' "
                         "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    }
    // Otherwise the pid left by the previous case could be taken for this one's.
    fs::remove(pidfile);
    // exec keeps the shell's process, so the pid written is also that of sleep. Sleeping 600
    // seconds means the program will not have ended by itself when it is probed below.
    auto r = startScript("echo $$ > " + pidfile.string() + "; exec sleep 600",
                         CreateReq{.Cwd = c.cwd.string(), .Worktree = true});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_TRUE(m->List().empty()) << c.name;
    EXPECT_TRUE(!fs::exists(data / "worktrees") || fs::is_empty(data / "worktrees")) << c.name;
    EXPECT_EQ(git(repo, {"branch", "--list", "kiv/*"}), "") << c.name;
    // A failed start returns no session ID to build the exact path from, so the check looks for
    // the parent folder's name.
    EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("worktrees"), std::string::npos) << c.name;
    // Killed before it wrote its pid, the file may be empty.
    if (std::string pid = read_file(pidfile); !pid.empty()) {
      // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
      // nobody has waited for still exists, so this needs it reaped as well.
      EXPECT_NE(kill(std::stoi(pid), 0), 0) << c.name << ": the program still runs";
    }
  }
}

// Only a folder directly in the data directory's worktrees folder is ever
// deleted, and links are removed, never followed.
TEST_F(WorktreeTest, RemovalStaysInsideTheWorktreesFolder) {
  fs::path wts = data / "worktrees";
  fs::path victim = root / "victim";
  fs::create_directories(victim);
  write_file(victim / "keep", "precious");
  fs::create_directories(wts / "real" / "sub");
  write_file(wts / "real" / "sub" / "f", "x");
  // This link lies inside a folder that will be deleted: the recursive removal must unlink it
  // without descending into victim.
  fs::create_directory_symlink(victim, wts / "real" / "sub" / "link");
  // This one sits directly in the worktrees folder, where a real worktree would, yet must be
  // refused because it is a link.
  fs::create_directory_symlink(victim, wts / "alias");
  fs::create_directories(data / "other");

  struct Case {
    std::string path;
    bool qualifies;
    fs::path gone;  // empty: nothing disappears
  } cases[] = {
      {(wts / "alias").string(), false, {}},
      {(wts / "real" / ".." / ".." / "other").string(), false, {}},
      {(wts / "real" / "sub").string(), false, {}},
      {wts.string() + "/.", false, {}},
      {wts.string() + "/..", false, {}},
      {victim.string(), false, {}},
      {(wts / "missing").string(), true, {}},
      {wts.string() + "//real/", true, wts / "real"},
  };
  // The deleting case comes last because earlier paths lead through "real". For example,
  // worktrees/real/../../other resolves to data/other, outside the worktrees folder.
  for (auto& c : cases) {
    auto r = removeWorktreeDir(data.string(), c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    // A refused path is a successful result holding false, not an error. A missing folder in the
    // right place still gives true.
    EXPECT_EQ(*r, c.qualifies) << c.path;
    if (!c.gone.empty()) {
      // symlink_status looks at the entry itself, so a link left dangling would still count as
      // present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone))) << c.path;
    }
    EXPECT_EQ(read_file(victim / "keep"), "precious") << c.path;
    EXPECT_TRUE(fs::exists(data / "other")) << c.path;
  }
  EXPECT_TRUE(fs::is_symlink(wts / "alias"));
}

TEST_F(WorktreeTest, HeadCommit) {
  fs::create_directories(root / "plain");
  EXPECT_EQ(headCommit((root / "plain").string()), "");
  fs::path repo = makeRepo(false);
  // The empty string stands for both a folder outside a repository and a repository without
  // commits.
  EXPECT_EQ(headCommit(repo.string()), "");  // no commit yet
  git(repo, {"add", "-A"});
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  EXPECT_EQ(headCommit((repo / "src").string()), git(repo, {"rev-parse", "HEAD"}));
}

TEST(CheckIssue, Rules) {
  const Issue ok{.Source = "linear", .ID = "i1", .Identifier = "ENG-1", .Title = "T", .URL = "https://linear.app/x"};
  // Each rejected case breaks one rule and keeps the others, so a failure points at that rule.
  // Having no issue at all is valid.
  struct Case {
    const char* name;
    std::optional<Issue> issue;
    bool valid;
  } cases[] = {
      {"absent", std::nullopt, true},
      {"linear", ok, true},
      {"github without identifier",
       Issue{.Source = "github", .ID = "5", .Title = "T", .URL = "https://github.com/o/r/issues/5"}, true},
      {"other source", Issue{.Source = "jira", .ID = "1", .Title = "T", .URL = "https://x"}, false},
      {"source case", Issue{.Source = "Linear", .ID = "1", .Title = "T", .URL = "https://x"}, false},
      {"no id", Issue{.Source = "linear", .Title = "T", .URL = "https://x"}, false},
      {"no title", Issue{.Source = "linear", .ID = "1", .URL = "https://x"}, false},
      {"http", Issue{.Source = "linear", .ID = "1", .Title = "T", .URL = "http://x"}, false},
      {"linked already",
       Issue{.Source = "linear", .ID = "1", .Title = "T", .URL = "https://x", .PRURL = "https://pr"}, false},
  };
  for (auto& c : cases) {
    auto st = CheckIssue(c.issue);
    EXPECT_EQ(bool(st), c.valid) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "bad request: issue needs source linear|github, id, title and an https url (and no pr_url)");
      EXPECT_TRUE(base::is(st.error(), ErrBadRequest));
    }
  }
}

TEST_F(WorktreeTest, LinkIssueOnceAndOnlyWithAnIssue) {
  // The hook runs on whichever task changed a session: a session's waiter
  // announces its end while the next Create announces its start.
  std::mutex mu;
  std::vector<Info> changes;
  m->OnChange = [&](const Info& i) {
    std::lock_guard lk(mu);
    changes.push_back(i);
  };
  auto plain = startScript("true");
  ASSERT_TRUE(plain);
  Issue issue{.Source = "linear", .ID = "i1", .Title = "T", .URL = "https://linear.app/x"};
  auto withIssue = startScript("true", CreateReq{.Issue = issue});
  ASSERT_TRUE(withIssue);
  waitDone(plain->ID);
  waitDone(withIssue->ID);
  {
    std::lock_guard lk(mu);
    // Both sessions have ended, so their start and end announcements are dropped here and what
    // follows comes from LinkIssue.
    changes.clear();
  }

  auto none = m->LinkIssue(plain->ID, "https://pr/1", true);
  ASSERT_TRUE(none);
  // Having no issue to link is reported as false inside a successful result; an unknown session,
  // at the end, is an error.
  EXPECT_FALSE(*none);
  for (auto& t : types(plain->ID)) EXPECT_NE(t, "issue.linked");

  auto first = m->LinkIssue(withIssue->ID, "https://pr/1", true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = m->LinkIssue(withIssue->ID, "https://pr/2", false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(get(withIssue->ID)->Info().Issue->PRURL, "https://pr/1");
  // This is still the last event after the second call, so the refused link recorded nothing.
  EXPECT_EQ(events(withIssue->ID).back().Payload, R"({"remote":true,"url":"https://pr/1"})");
  {
    std::lock_guard lk(mu);
    // Three calls were made and one changed a session: neither the session without an issue nor
    // the second link may be announced.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Issue->PRURL, "https://pr/1");
  }

  auto missing = m->LinkIssue("00000000000000000000", "https://pr/1", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrSessionNotFound));
}

}  // namespace
}  // namespace kiv::session
