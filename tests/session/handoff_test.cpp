// Handoff notes: the text helpers, the note's whole text for a small case,
// the note, commit and prompt in a real git worktree, and the note's writes
// into the vault.
#include <gmock/gmock.h>

#include <thread>

#include "base/process.h"
#include "base/utf8.h"
#include "limit_fixture.h"
#include "provider/limits.h"
#include "session/handoff.h"
#include "tests/support/log_capture.h"

namespace kiv::session {
namespace {

using namespace testing_term;
using ::testing::HasSubstr;
using ::testing::Not;

// The session id in these tests. It serves as the file name when a title leaves nothing usable,
// and as the suffix when a name is already taken.
constexpr const char* kID = "019cd8a0000012345678";

// A run of slashes, backslashes, colons or control characters becomes one dash, and then spaces,
// dots and dashes are trimmed from both ends. So "a:/:b" gives "a-b", while "//..//" has nothing
// left after trimming and falls back to the id.
TEST(HandoffText, SlugAndPath) {
  struct Case {
    std::string title, slug;
  };
  // The second title is written as two adjacent literals because a hex escape takes in as many hex
  // digits as follow, and the letter c is one.
  const std::vector<Case> cases{
      {"fix/parser: fast", "fix-parser- fast"},
      {"a\\\\b\x01\x1f" "c\td\ne", "a-b-c-d-e"},
      {"a:/:b", "a-b"},
      {"  .-Title-. ", "Title"},
      {"//..//", kID},
      {"...", kID},
      {"", kID},
      {"say \"hi\"", "say \"hi\""},
      {std::string(150, 'x') , std::string(80, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(handoffSlug(c.title, kID), c.slug) << c.title;

  // Multi-byte letters are cut at a character boundary, never inside one.
  std::string e2, e3;
  for (int i = 0; i < 150; ++i) e2 += "é";
  for (int i = 0; i < 100; ++i) e3 += "€";
  // The limit is 80 bytes, not characters. The two-byte letter fits 40 times and fills it exactly;
  // the three-byte sign fits 26 times, which is 78 bytes, as one more would make 81.
  for (const auto& [title, bytes] : std::vector<std::pair<std::string, size_t>>{{e2, 80}, {e3, 78}}) {
    std::string slug = handoffSlug(title, kID);
    EXPECT_EQ(slug.size(), bytes);
    EXPECT_TRUE(base::valid_utf8(slug));
  }

  // Pins local time to UTC, so a date taken in local time is the same on every machine. kT is
  // 17:00 UTC, which is already the next day at UTC+7.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(handoffPath(kT, "fix/it", kID, false), "handoffs/2026-03-10 fix-it.md");
  // The last argument asks for the longer name, with the id before the extension.
  EXPECT_EQ(handoffPath(kT, "fix/it", kID, true), std::string("handoffs/2026-03-10 fix-it ") + kID + ".md");
  unsetenv("TZ");
  // The C library keeps the zone it has read, so tzset has to follow the change of the variable.
  tzset();
}

// A question is a line that ends in a question mark, trimmed at both ends. Very short ones are
// dropped: "Ok?" with three characters goes, "Why?" with four stays.
TEST(HandoffText, Questions) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // At most five are kept, counted from the top, so "Six?" is lost. In the row with seven lines
  // each one is too short, and the result is empty rather than cut to five. Backticks pass through
  // unchanged.
  const std::vector<Case> cases{
      {"", {}},
      {"No questions here.\nNone?\n", {"None?"}},
      {"  Why?  \nOk?\n?\nfine", {"Why?"}},
      {"a1?\na2?\nq3?\nq4?\nq5?\nq6?\nq7?", {}},
      {"One?\nTwo?\nThree?\nFour?\nFive?\nSix?", {"One?", "Two?", "Three?", "Four?", "Five?"}},
      {"Is ```x``` ok?\r\n", {"Is ```x``` ok?"}},
  };
  for (const auto& c : cases) EXPECT_EQ(questions(c.text), c.want) << c.text;
}

// The number is a budget in bytes taken from the end of the text. White space at line ends goes,
// CRLF becomes a line feed, and several blank lines in a row shrink to one.
TEST(HandoffText, Visible) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // In the row with a budget of 3, the last three bytes are the second half of one letter and the
  // whole of the next. The half is dropped, so two bytes come back.
  const std::vector<Case> cases{
      {"a  \nb\t\n\n\n\nc\n", 100, "a\nb\n\nc\n"},
      {"\n\nx", 100, "\nx"},
      {"a\r\nb \r\n", 100, "a\nb\n"},
      {"line one\nline two", 8, "line two"},
      {"x\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},  // never begins inside a character
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visible(c.text, c.n), c.want) << c.text;
}

// A line that matches is replaced as a whole, including a leading "> " or "error: ", and the line
// breaks around it stay. The sentence that merely mentions a limit in its middle must survive.
TEST(HandoffText, ScrubLimits) {
  struct Case {
    std::string text, want;
  };
  // Made a std::string so that the expected texts can be joined with +.
  const std::string gone(kLimitRemoved);
  const std::vector<Case> cases{
      {"ok\nUsage limit reached\nmore", "ok\n" + gone + "\nmore"},
      {"You've hit your limit · resets 3pm (Europe/Berlin)", gone},
      {"You’ve hit your usage limit. Try again later.", gone},
      {"error: RESOURCE_EXHAUSTED on model x", gone},
      {"> Usage limit reached", gone},
      {"the usage limit reached earlier is gone", "the usage limit reached earlier is gone"},
      {"", ""},
      {"a\n\nb", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubLimits(c.text), c.want) << c.text;
  // limitLine gives the yes or no for a single line, without replacing anything.
  EXPECT_TRUE(limitLine("You have exhausted your quota on this model."));
  EXPECT_FALSE(limitLine("all good"));
}

// The notes here are built from a hand-made Info, so no agent has to run. Where git matters, the
// tests work on a real repository and run real git commands through sh().
class HandoffTest : public LimitFixture {
 protected:
  // The title holds a colon and a slash so that saved paths show the slug at work. Task and
  // Worktree stay empty; tests that need them fill them in.
  Info infoIn(const fs::path& dir) {
    Info i;
    i.ID = kID;
    i.Title = "Fix: the parser/lexer";
    i.Provider = "claude";
    i.Profile = "claude";
    i.Cwd = dir.string();
    return i;
  }

  // Runs a shell command in dir; its standard output, or a failed assertion.
  static std::string sh(const fs::path& dir, const std::string& cmd) {
    base::RunSpec spec;
    spec.argv = {"/bin/sh", "-c", cmd};
    spec.env = base::environ_list();
    spec.dir = dir.string();
    // Keeps a command that waits for input or a lock from holding the test run forever.
    spec.timeout = 30s;
    auto r = base::run(spec);
    // EXPECT, unlike ASSERT, may be used in a function that returns a value. After a failure the
    // output is still returned, so the caller carries on.
    EXPECT_TRUE(r && r->code == 0) << cmd << ": " << (r ? r->err : r.error().message());
    return r ? r->out : "";
  }
  // A repository with one commit and a worktree on branch kiv/s1.
  fs::path repoWithWorktree() {
    fs::path repo = root / "repo";
    fs::create_directories(repo);
    // Git refuses to commit without a name and an address, so both are set in this repository and
    // do not depend on the machine. The -b option fixes the branch name for the same reason.
    sh(repo, "git init -q -b main . && git config user.name t && git config user.email t@t && "
             "printf 'one\\n' > a.txt && git add a.txt && git commit -q -m first");
    // Lies beside the repository, not inside it, where git would list the folder as untracked.
    fs::path wt = root / "wt";
    sh(repo, "git worktree add -q -b kiv/s1 '" + wt.string() + "'");
    return wt;
  }
};

// Compares the complete note, so a change to a heading, a blank line or the order of sections has
// to be made here too.
TEST_F(HandoffTest, NoteOfAHeadlessSessionOutsideAnyRepository) {
  fs::create_directories(root / "plain");
  Info info = infoIn(root / "plain");
  info.Task = "Make the parser fast.\nKeep the API.";
  // The second message has seven lines that end in a question mark. "Ok?" is too short, the next
  // five fill the list, and "A sixth one?" is left out of the open questions although it stays in
  // the output block.
  std::vector<std::string> msgs{
      "Looked at ```main.c```.\nUsage limit reached",
      "Is the cache needed?\nOk?\nShould the old API stay?\nWhat about `tests`?\nCan lexer.c go?\n"
      "Is ```x``` fine?\nA sixth one?\n",
  };
  provider::Hit hit{true, 0, "You've hit your limit · resets 3pm", "hit-limit"};
  // With messages at hand the terminal text is ignored. They are joined by a blank line, and their
  // triple backticks become quotes so that they cannot close the block around them.
  const std::string note = m->handoffNote(hit, "terminal text is not used", info, msgs);
  const std::string want = std::string(
                               "# Handoff: Fix: the parser/lexer\n"
                               "\n"
                               "Written by kivd at 2026-03-10T17:00:00Z: session `019cd8a0000012345678` (claude, "
                               "profile `claude`) hit a usage limit.\n"
                               "\n"
                               "## Task\n"
                               "\n"
                               "Make the parser fast.\n"
                               "Keep the API.\n"
                               "\n"
                               "## What is done\n"
                               "\n"
                               "Folder: `") +
                           (root / "plain").string() +
                           "`\n"
                           "\n"
                           "Not a git repository, so nothing is committed and there is no diff.\n"
                           "\n"
                           "## What is next\n"
                           "\n"
                           "Continue the task from the state above. The previous agent's last output:\n"
                           "\n"
                           "```text\n"
                           "Looked at '''main.c'''.\n"
                           "[limit message removed]\n"
                           "\n"
                           "Is the cache needed?\n"
                           "Ok?\n"
                           "Should the old API stay?\n"
                           "What about `tests`?\n"
                           "Can lexer.c go?\n"
                           "Is '''x''' fine?\n"
                           "A sixth one?\n"
                           "```\n"
                           "\n"
                           "## Open questions\n"
                           "\n"
                           "- Is the cache needed?\n"
                           "- Should the old API stay?\n"
                           "- What about `tests`?\n"
                           "- Can lexer.c go?\n"
                           "- Is ```x``` fine?\n"
                           "\n"
                           "## Profile switch\n"
                           "\n"
                           "- From `claude`: \"You've hit your limit · resets 3pm\", resets unknown.\n"
                           "- To: the next available profile of tag group \"\".\n";
  // The questions keep their backticks, since they stand outside the fenced block. The tag group
  // is empty because the session's profile has no tag.
  EXPECT_EQ(note, want);
}

TEST_F(HandoffTest, NoteEdgesOfOutputAndTheFromLine) {
  fs::create_directories(root / "plain");
  Info info = infoIn(root / "plain");
  // No messages: the terminal text, without its limit line; a raw that
  // carries quotes, a backslash and a line break is quoted with escapes.
  provider::Hit quoted{true, kT + 90 * kMinute, "say \"no\" \\ then\nstop", "x"};
  // The reset time is 90 minutes after kT, which is 17:00, so the line below shows 18:30. The
  // text's four line feeds shrink to a single blank line.
  std::string note = m->handoffNote(quoted, "step 1  \n\n\n\nUsage limit reached\n", info, {});
  EXPECT_THAT(note, HasSubstr("```text\nstep 1\n\n[limit message removed]\n```\n\n"));
  EXPECT_THAT(note, HasSubstr("## Open questions\n\nNone recorded by the agent.\n\n"));
  // The escapes keep the entry on one line, so a line break in the message cannot split the list
  // item.
  EXPECT_THAT(note, HasSubstr("- From `claude`: \"say \\\"no\\\" \\\\ then\\nstop\", resets 2026-03-10T18:30:00Z.\n"));

  // Nothing at all, and a raw that a pattern finds inside the From line.
  provider::Hit inside{true, 0, "RESOURCE_EXHAUSTED: quota", "resource-exhausted"};
  // Quoting is not enough here: RESOURCE_EXHAUSTED counts anywhere in a line, so the From line
  // itself would read as a limit message. The raw text is therefore replaced by a general wording.
  note = m->handoffNote(inside, "", info, {});
  EXPECT_THAT(note, HasSubstr("```text\n(none)\n```\n\n"));
  EXPECT_THAT(note, HasSubstr("- From `claude`: a claude limit message [limit message removed], resets unknown.\n"));
  EXPECT_THAT(note, Not(HasSubstr("RESOURCE_EXHAUSTED")));
  // infoIn() sets no task, so the section gets this filler and not an empty body.
  EXPECT_THAT(note, HasSubstr("(no task was given when the session started)\n\n"));
}

// Goes through the steps in order: the note describes the uncommitted state and announces a
// commit, commitWorktree makes it, and the prompt built afterwards shows the result.
TEST_F(HandoffTest, NoteCommitAndPromptInAWorktree) {
  openVault();
  fs::path wt = repoWithWorktree();
  // One changed tracked file and one new file, because git diff leaves out untracked files and the
  // note has to list those separately.
  write_file(wt / "a.txt", "two\n");
  write_file(wt / "b.txt", "new\n");
  Info info = infoIn(wt);
  // The branch named here is what makes the note announce a commit; a session without a worktree
  // gets another sentence.
  info.Worktree = Worktree{(root / "repo").string(), wt.string(), "kiv/s1"};
  const std::string note = m->handoffNote(provider::Hit{true, 0, "Usage limit reached", "x"}, "", info, {});
  // One line replaced counts as one insertion and one deletion. The block's start is trimmed, so
  // the space git puts before the file name is gone while the one on the next line remains.
  EXPECT_THAT(note, HasSubstr("Uncommitted changes (`git diff --stat HEAD`):\n\n```\na.txt | 2 +-\n 1 file changed, "
                              "1 insertion(+), 1 deletion(-)\n```\n\n"));
  EXPECT_THAT(note, HasSubstr("Untracked files:\n\n```\nb.txt\n```\n\n"));
  EXPECT_THAT(note, HasSubstr(" first\n```\n\n"));
  EXPECT_THAT(note, HasSubstr("These changes are committed on branch `kiv/s1` as `chore(kiv): handoff before "
                              "failover` before the switch.\n\n"));
  // Claude's patterns hold at the start of a line only: the raw stays quoted.
  EXPECT_THAT(note, HasSubstr("- From `claude`: \"Usage limit reached\", resets unknown.\n"));

  // Before the commit the prompt sums up the uncommitted diff.
  std::string prompt = m->handoffPrompt("handoffs/x.md", note, info);
  EXPECT_THAT(prompt, HasSubstr("## Git diff summary\n\n```\na.txt | 2 +-"));
  // The search starts at the summary's heading because the note, which comes earlier in the
  // prompt, already names the commit's subject.
  EXPECT_THAT(prompt.substr(prompt.find("## Git diff summary")), Not(HasSubstr("chore(kiv)")));

  ASSERT_TRUE(commitWorktree(wt.string()));
  EXPECT_EQ(sh(wt, "git log -1 --format=%s"), "chore(kiv): handoff before failover\n");
  // An empty status shows that the untracked b.txt was committed along with the changed file.
  EXPECT_EQ(sh(wt, "git status --porcelain"), "");
  EXPECT_TRUE(commitWorktree(wt.string()));  // nothing left: no commit, no error
  // Two commits: the repository's first and the handoff. The second call to commitWorktree added
  // none.
  EXPECT_EQ(sh(wt, "git rev-list --count HEAD"), "2\n");

  // The project folder is named after the repository, repo, and not after the worktree's folder,
  // wt.
  ASSERT_TRUE(vault->Save("projects/repo/plan.md", "# plan\n", ""));
  prompt = m->handoffPrompt("handoffs/x.md", note, info);
  EXPECT_TRUE(prompt.starts_with("You are taking over a task from another coding agent that hit its usage limit. "
                                 "Read the handoff below, check the folder, then continue the task.\n\n" + note +
                                 "\n\n## Git diff summary\n\n```\n"));
  EXPECT_THAT(prompt, HasSubstr(" chore(kiv): handoff before failover\n"));
  // The new file shows up in the summary now that it is part of a commit.
  EXPECT_THAT(prompt, HasSubstr("b.txt"));
  EXPECT_TRUE(prompt.ends_with("## Relevant notes in the KIV vault (kiv MCP tools: read_note)\n\n"
                               "- handoffs/x.md\n- projects/repo/plan.md\n"));
}

TEST_F(HandoffTest, FoldersThatGitCannotHelpWith) {
  // A repository without commits: git's own words stand in the blocks.
  fs::path empty = root / "empty";
  fs::create_directories(empty);
  sh(empty, "git init -q -b main .");
  // Git has no HEAD to compare with yet. The note is still made, with the error text in place of
  // the output, so a failing git command does not stop the handoff.
  std::string note = m->handoffNote(provider::Hit{true, 0, "x", "x"}, "", infoIn(empty), {});
  EXPECT_THAT(note, HasSubstr("Uncommitted changes (`git diff --stat HEAD`):\n\n```\nfatal: "));
  EXPECT_THAT(note, HasSubstr("Latest commits:\n\n```\nfatal: "));
  EXPECT_THAT(note, HasSubstr("This session has no worktree: the folder is left as is"));

  fs::create_directories(root / "plain");
  EXPECT_THAT(m->handoffPrompt("handoffs/x.md", "note", infoIn(root / "plain")),
              HasSubstr("## Git diff summary\n\n```\nNot a git repository; no diff.\n```"));
  // Unlike the note, the commit does report an error here, and the prefix tells that it came from
  // the first git command.
  auto st = commitWorktree((root / "plain").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("git status: "));

  // A pre-commit hook that refuses: the error says so, the changes stay.
  fs::path wt = repoWithWorktree();
  // Worktrees share the hooks of their main repository, so a hook placed in repo/.git also runs
  // for commits made in wt.
  write_script(root / "repo" / ".git" / "hooks" / "pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  write_file(wt / "a.txt", "changed\n");
  st = commitWorktree(wt.string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("git commit: "));
  EXPECT_THAT(st.error().message(), HasSubstr("hook says no"));
  // The M in the first column means staged: the files were added before the commit failed, and
  // they stay staged.
  EXPECT_EQ(sh(wt, "git status --porcelain"), "M  a.txt\n");
}

TEST_F(HandoffTest, SavingAndAppendingLines) {
  Info info = infoIn(root);
  // No vault is open yet, and the save reports that as an error.
  auto none = m->saveHandoff("x", info);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no notes vault");

  openVault();
  auto first = m->saveHandoff("# one\n", info);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "handoffs/2026-03-10 Fix- the parser-lexer.md");
  // Same title and same day, so the plain name is taken and the id is added. The third save finds
  // both names in use and gives up with a conflict, leaving the two notes as they are.
  auto second = m->saveHandoff("# two\n", info);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, std::string("handoffs/2026-03-10 Fix- the parser-lexer ") + kID + ".md");
  auto third = m->saveHandoff("# three\n", info);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::is(third.error(), vault::ErrConflict)) << third.error().message();

  // Two lines at the same moment both land.
  std::thread a([&] { m->noteLine(*first, "- line a"); });
  // Appending means reading the note and saving it again. If the two calls overlapped without any
  // care, the later save would wipe out the other's line.
  std::thread b([&] { m->noteLine(*first, "- line b"); });
  a.join();
  b.join();
  auto n = vault->Note(*first);
  ASSERT_TRUE(n);
  EXPECT_THAT(n->Content, HasSubstr("\n- line a\n"));
  EXPECT_THAT(n->Content, HasSubstr("\n- line b\n"));
  // The check leaves open which line comes first, since the threads may run in either order.
  EXPECT_TRUE(n->Content.starts_with("# one\n- line "));

  // A note the user deleted: the line is lost, and the log says so.
  kiv::testing::LogCapture logs;
  ASSERT_TRUE(vault->Delete(*second));
  // noteLine hands no error to its caller here, so the log is the place to look. The capture has
  // to exist before the call.
  m->noteLine(*second, "- lost");
  EXPECT_THAT(logs.text(), HasSubstr("handoff " + *second + ": "));
}

TEST_F(HandoffTest, HandoffsAsAFileFailsTheSave) {
  // A plain file sits where the folder belongs, so no note can be created below it.
  write_file(root / "notes" / "handoffs", "not a folder");
  openVault();
  auto saved = m->saveHandoff("# note\n", infoIn(root));
  EXPECT_FALSE(saved);
}

// Just the note is shortened. The opening, the pointer to the full note and the git summary must
// survive, or the next agent could not tell that something is missing.
TEST_F(HandoffTest, APromptOverTheArgumentLimitIsCutAtACharacter) {
  kiv::testing::LogCapture logs;
  fs::create_directories(root / "plain");
  Info info = infoIn(root / "plain");
  std::string note = "# Handoff\n\n";
  while (note.size() < 200'000) note += "é";
  // Placed behind the long run of letters, so its absence from the prompt shows that the end was
  // cut off.
  note += "\nTHE END\n";
  const std::string prompt = m->handoffPrompt("handoffs/big.md", note, info);
  EXPECT_LE(prompt.size(), kPromptMax);
  // The lower bound makes sure the cut uses nearly all the room there is; a few bytes may be lost
  // to a character that no longer fits.
  EXPECT_GT(prompt.size(), kPromptMax - 8);
  EXPECT_TRUE(base::valid_utf8(prompt));
  EXPECT_THAT(prompt, Not(HasSubstr("THE END")));
  EXPECT_THAT(prompt, HasSubstr("é\n[handoff note cut to fit the command line; read all of it with read_note: "
                                "handoffs/big.md]\n\n## Git diff summary\n"));
  // The logged size is that of the finished prompt, not of the note.
  EXPECT_THAT(logs.text(), HasSubstr(fmt::format("session {}: handoff prompt cut to {} bytes", kID, prompt.size())));

  // A prompt within the limit is left whole.
  EXPECT_THAT(m->handoffPrompt("handoffs/small.md", "small\nTHE END", info), HasSubstr("small\nTHE END\n\n"));
}

}  // namespace
}  // namespace kiv::session
