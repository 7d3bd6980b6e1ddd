// GitHub through a fake `gh` script on the daemon's search path: how runs
// end, what the child sees, the pull requests, the contribution calendar
// and the task text of an issue session.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "session/session.h"
#include "tests/support/fake_linear.h"

namespace kiv::integrations {
namespace {

using kiv::testing::FakeLinear;
using kiv::testing::Recorded;

// Runs the service's gh calls as real child processes of a shell script placed first on PATH, so
// exit codes, pipes, deadlines and the environment are not simulated. Each test writes a script
// with write_gh(), calls the service, then reads back what the child was given. Each run
// overwrites the two log files, so args() and child_env() describe the latest run, and deleting
// the argument log first lets a test prove that no run took place. PATH belongs to the whole
// process, so it is changed in SetUp and put back in TearDown.
class GitHubTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    bin = (dir.path / "bin").string();
    std::filesystem::create_directories(bin);
    const char* p = getenv("PATH");
    old_path = p ? p : "";
    // The former PATH stays behind the script folder because the scripts themselves need tools
    // such as cat, head and sleep.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    ServiceTest::TearDown();
  }
  // The fake gh: records its arguments (NUL-separated) and environment,
  // then runs the body.
  void write_gh(const std::string& body) {
    std::string path = bin + "/gh";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before it is made executable. Logging comes ahead of the body because a
    // body may exit early.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << log("args")
                        << "'\n/usr/bin/env > '" << log("env") << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string log(const std::string& name) const { return (dir.path / name).string(); }
  std::vector<std::string> args() {
    std::ifstream f(log("args"));
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::vector<std::string> out;
    // Each argument ends with a NUL, so spaces and line breaks inside one survive: "api\0user\0"
    // gives two entries. Bytes after the last NUL are dropped, and a missing log gives an empty
    // list.
    for (size_t at = 0, nul; (nul = all.find('\0', at)) != std::string::npos; at = nul + 1)
      out.push_back(all.substr(at, nul - at));
    return out;
  }
  std::string child_env() {
    std::ifstream f(log("env"));
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  std::string bin, old_path;
};

TEST_F(GitHubTest, HowRunsEnd) {
  // Only the row that truly hangs gets a short deadline; the others do real
  // work (4 MiB through a pipe under the sanitizers) that a busy machine may
  // stretch far, and must end on their own well before this one.
  const std::chrono::milliseconds ample = std::chrono::minutes(2);
  struct Case {
    const char* name;
    const char* script;  // nullptr: no gh at all
    const base::Sentinel* want;
    std::string message;
    std::chrono::milliseconds deadline;
  };
  // Exit code 4 is how gh says that a login is needed, so it counts as not connected; other
  // failures are upstream errors. Only the first line of stderr is quoted, and a blank one adds
  // nothing after the exit status. 4194305 bytes is one over the cap of 4 MiB, and is an error
  // even though the script exits with 0.
  const Case cases[] = {
      {"missing", nullptr, &ErrNotConnected, "not connected: gh is not installed (https://cli.github.com)", ample},
      {"not logged in", "exit 4", &ErrNotConnected, "not connected: gh is not logged in (run `gh auth login`)",
       ample},
      {"fails", "echo 'HTTP 404: Not Found' >&2; echo more >&2; exit 1", &ErrUpstream,
       "upstream error: gh api: exit status 1: HTTP 404: Not Found", ample},
      {"prints too much", "head -c 4194305 /dev/zero; exit 0", &ErrUpstream,
       "upstream error: gh api printed more than 4194304 bytes", ample},
      {"fails without a word", "echo '  ' >&2; exit 1", &ErrUpstream, "upstream error: gh api: exit status 1",
       ample},
      {"hangs", "sleep 600", &ErrUpstream, "upstream error: gh api: killed after 300 ms",
       std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    // The script of the previous row must go, or a row without one would run it.
    std::filesystem::remove(bin + "/gh");
    if (c.script) write_gh(c.script);
    svc->GhTimeout = c.deadline;
    auto out = svc->gh("", {"api", "user"});
    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(out.error().is(*c.want)) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
  // The last row left the deadline at 300 ms, too short for the large output that follows.
  svc->GhTimeout = ample;
  // Exactly the cap is a whole answer.
  write_gh("head -c 4194304 /dev/zero");
  auto out = svc->gh("", {"api", "user"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 4194304u);

  // Every status below asks gh again.
  svc->GitHubStatusKeep = std::chrono::milliseconds(0);
  std::filesystem::remove(bin + "/gh");
  auto st = svc->GitHubStatus();
  EXPECT_FALSE(st.connected);
  // The status gives the reason without the "not connected: " prefix that the error message
  // carries.
  EXPECT_EQ(st.reason, "gh is not installed (https://cli.github.com)");
  // The spaces around the login are printed on purpose: the user name must come back trimmed.
  write_gh("echo '  octo  '");
  st = svc->GitHubStatus();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.user, "octo");
  EXPECT_EQ(args(), (std::vector<std::string>{"api", "user", "--jq", ".login"}));
}

// gh is asked once while its answer is fresh; an older answer is given
// while a run in the background replaces it; one too old is never given.
// The pull-request list asks the same question, and its answer serves too.
TEST_F(GitHubTest, StatusIsKeptForAWhile) {
  using std::chrono::milliseconds;
  const milliseconds hour = std::chrono::hours(1);
  svc->GitHubStatusFresh = hour;
  svc->GitHubStatusKeep = hour;
  write_gh("echo octo");
  EXPECT_EQ(svc->GitHubStatus().user, "octo");
  write_gh("exit 4");  // signed out behind the daemon's back
  // With the log gone, any new run of gh would create it again.
  std::filesystem::remove(log("args"));
  EXPECT_TRUE(svc->GitHubStatus().connected);
  EXPECT_FALSE(std::filesystem::exists(log("args"))) << "a fresh answer runs no gh";

  // Zero freshness makes the kept answer stale at once, while the keep time of an hour still
  // allows it to be given. This call therefore returns the old login and starts the run that will
  // replace it.
  svc->GitHubStatusFresh = milliseconds(0);
  EXPECT_TRUE(svc->GitHubStatus().connected) << "the kept answer, while gh runs beside";
  Status st;
  // The background run ends at no fixed moment, so the status is polled until it changes. The 30 s
  // limit only keeps a broken refresh from hanging the test.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    st = svc->GitHubStatus();
    if (!st.connected) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.reason, "gh is not logged in (run `gh auth login`)");

  // Now no kept answer may be given, so the call has to wait for gh and returns the new login
  // directly.
  svc->GitHubStatusKeep = milliseconds(0);
  write_gh("echo hubot");
  EXPECT_EQ(svc->GitHubStatus().user, "hubot") << "too old: asked at once";

  svc->GitHubStatusFresh = hour;
  svc->GitHubStatusKeep = hour;
  write_gh("exit 4");
  // The kept login is fresh for an hour, yet the list still runs gh and fails. That failure must
  // replace the kept answer, so the status below says not connected without running gh again.
  EXPECT_FALSE(svc->PRs());
  std::filesystem::remove(log("args"));
  st = svc->GitHubStatus();
  EXPECT_FALSE(st.connected);
  EXPECT_FALSE(std::filesystem::exists(log("args")));
}

TEST_F(GitHubTest, ChildEnvironment) {
  write_gh("echo octo");
  // While the service has no environment of its own set, the child inherits the daemon's,
  // including this marker.
  setenv("KIV_DAEMON_ONLY", "yes", 1);
  ASSERT_TRUE(svc->gh("", {"api", "user"}));
  std::string env = child_env();
  EXPECT_NE(env.find("KIV_DAEMON_ONLY=yes\n"), std::string::npos);
  // gh has no terminal here: a prompt would wait for nobody, and notices or colour codes would mix
  // with the output being parsed.
  for (const char* v : {"GH_PROMPT_DISABLED=1\n", "GH_NO_UPDATE_NOTIFIER=1\n", "NO_COLOR=1\n"})
    EXPECT_NE(env.find(v), std::string::npos) << v;

  // With a login environment, that one alone, and ours win over its own.
  svc->Env = {"PATH=/usr/bin:/bin", "HOME=/home/login", "NO_COLOR=0"};
  // The login PATH lacks the script folder, yet the fake still has to run and log the new
  // environment, so gh is looked up on the daemon's own PATH.
  ASSERT_TRUE(svc->gh("", {"api", "user"}));
  env = child_env();
  EXPECT_EQ(env.find("KIV_DAEMON_ONLY"), std::string::npos);
  EXPECT_NE(env.find("HOME=/home/login\n"), std::string::npos);
  EXPECT_NE(env.find("NO_COLOR=1\n"), std::string::npos);
  // The overridden entry must be gone altogether, since programs differ in which of two equal
  // names they read.
  EXPECT_EQ(env.find("NO_COLOR=0"), std::string::npos);
}

TEST_F(GitHubTest, PullRequests) {
  // Listing takes two runs, first the login and then a search for that author, so the script
  // answers according to its first two arguments. The quoted EOF keeps the shell from expanding
  // anything in the JSON.
  write_gh(R"(case "$1 $2" in
"api user") echo ' octo ' ;;
"api graphql") cat <<'EOF'
{"data":{"search":{"nodes":[
 {"number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","headRefName":"fix","state":"OPEN",
  "isDraft":true,"updatedAt":"2026-01-02T03:04:05Z","repository":{"nameWithOwner":"o/r"}},
 {},
 {"number":3,"title":"Old","url":"https://github.com/o/s/pull/3","headRefName":"old","state":"MERGED",
  "isDraft":false,"updatedAt":"bad","repository":{"nameWithOwner":"o/s"}}]}}}
EOF
;;
esac)");
  auto prs = svc->PRs();
  ASSERT_TRUE(prs) << prs.error().message();
  // Three nodes give two rows: the empty one, which GraphQL returns for a result that is no pull
  // request, is skipped.
  ASSERT_EQ(prs->size(), 2u);
  EXPECT_EQ(base::dump(base::ordered_json((*prs)[0])),
            R"({"repo":"o/r","number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","branch":"fix",)"
            R"("state":"open","draft":true,"updated_at":1767323045000})");
  EXPECT_EQ((*prs)[1].state, "merged");
  // A date that can't be read becomes 0 and the row is kept.
  EXPECT_EQ((*prs)[1].updated_at, 0);
  // The log holds the second run, whose query carries the login trimmed from " octo " to
  // author:octo.
  EXPECT_EQ(args(), (std::vector<std::string>{
                        "api", "graphql", "-f", "q=is:pr is:open archived:false sort:updated-desc author:octo", "-f",
                        "query=query($q: String!) { search(query: $q, type: ISSUE, first: 100) { nodes { ... on "
                        "PullRequest {\n  number title url headRefName state isDraft updatedAt repository { "
                        "nameWithOwner } } } } }"}));

  // gh exits with 0 here, so this error comes from reading its output and not from the run.
  write_gh("echo 'not json'");
  prs = svc->PRs();
  ASSERT_FALSE(prs);
  EXPECT_TRUE(prs.error().message().starts_with("upstream error: gh api graphql: ")) << prs.error().message();
}

TEST_F(GitHubTest, Contributions) {
  write_gh(R"(cat <<'EOF'
{"data":{"viewer":{"createdAt":"2013-05-06T07:08:09Z","contributionsCollection":{"contributionCalendar":{"weeks":[
 {"contributionDays":[{"date":"2024-01-01","contributionCount":0},{"date":"2024-01-02","contributionCount":5}]},
 {"contributionDays":[{"date":"2024-01-08","contributionCount":2}]}]}}}}}
EOF)");
  // Year 0 means no date range in the query. The first year comes from createdAt, and the weeks of
  // two days and one are joined into a single list of three.
  auto c = svc->Contributions(0);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->since, 2013);
  ASSERT_EQ(c->days.size(), 3u);
  EXPECT_EQ(base::dump(base::ordered_json(c->days[1])), R"({"date":"2024-01-02","count":5})");
  EXPECT_EQ(args(), (std::vector<std::string>{"api", "graphql", "-f",
                                              "query={ viewer { createdAt contributionsCollection { "
                                              "contributionCalendar { weeks { contributionDays { date "
                                              "contributionCount } } } } } }"}));
  // A given year adds a range from its first to its last second in UTC. The script ignores its
  // arguments, so only the query, fourth in the list, can show the difference.
  ASSERT_TRUE(svc->Contributions(2024));
  EXPECT_EQ(args().at(3),
            "query={ viewer { createdAt contributionsCollection(from: \"2024-01-01T00:00:00Z\", to: "
            "\"2024-12-31T23:59:59Z\") { contributionCalendar { weeks { contributionDays { date contributionCount "
            "} } } } } }");
}

TEST_F(GitHubTest, PullRequestOfABranch) {
  write_gh(R"(echo '[{"number":7,"title":"T","url":"https://github.com/o/r/pull/7","state":"CLOSED"}]')");
  // The result has three outcomes: a pull request, none, or an error. Closed and merged ones are
  // asked for too, and the state keeps gh's capitals, unlike in the list of pull requests.
  auto pr = svc->prForBranch(dir.path.string(), "kiv/abc");
  ASSERT_TRUE(pr) << pr.error().message();
  ASSERT_TRUE(pr->has_value());
  EXPECT_EQ((*pr)->url, "https://github.com/o/r/pull/7");
  EXPECT_EQ((*pr)->state, "CLOSED");
  EXPECT_EQ(args(), (std::vector<std::string>{"pr", "list", "--head", "kiv/abc", "--state", "all", "--limit", "1",
                                              "--json", "number,title,url,state"}));
  // An empty list is a success without a value, so a branch with no pull request is not mistaken
  // for a failed lookup.
  write_gh("echo '[]'");
  pr = svc->prForBranch(dir.path.string(), "kiv/abc");
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->has_value());
  write_gh("echo '{'");
  pr = svc->prForBranch(dir.path.string(), "kiv/abc");
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().message().starts_with("upstream error: gh pr list: "));
}

TEST_F(GitHubTest, IssueTask) {
  session::Issue gh_issue{"github", "I_1", "#42", "Crash on start", "https://github.com/o/r/issues/42", ""};
  // A description of 10,000 bytes whose 8192nd byte begins a character.
  std::string desc = std::string(8191, 'a') + "\xc3\xa9" + std::string(1807, 'b');
  ASSERT_EQ(desc.size(), 10000u);
  // The added spaces and line breaks must be trimmed before the length is measured. Otherwise the
  // two leading spaces would count towards the limit and leave 8190 letters instead of 8191.
  std::ofstream(log("desc")) << "  " << desc << "\n\n";
  write_gh("cat '" + log("desc") + "'");
  // A cut at 8192 bytes would split the two-byte character that starts there, so the text ends one
  // byte earlier and the truncation mark follows.
  std::string task = svc->IssueTask(gh_issue);
  EXPECT_EQ(task, "Work on GitHub issue #42: Crash on start\nhttps://github.com/o/r/issues/42\n\n" +
                      std::string(8191, 'a') + "\n[\u2026 truncated]");
  EXPECT_EQ(args(), (std::vector<std::string>{"issue", "view", "https://github.com/o/r/issues/42", "--json", "body",
                                              "--jq", ".body"}));

  // Unsigned in or empty: the head alone.
  for (const char* script : {"exit 4", "printf '  \\n'"}) {
    // A failed lookup or a blank description is no error: the task still names the issue and its
    // link.
    write_gh(script);
    EXPECT_EQ(svc->IssueTask(gh_issue),
              "Work on GitHub issue #42: Crash on start\nhttps://github.com/o/r/issues/42");
  }

  FakeLinear lin;
  svc->LinearURL = lin.base() + "/graphql";
  // The key is put in the store after the service was built, so it has to be read when the request
  // is made.
  secrets.items["linear"] = "lin_api_key_1";
  lin.on("/graphql", [](const Recorded&) {
    return FakeLinear::json_reply(200, R"({"data":{"issue":{"description":"Make it fast.\n"}}})");
  });
  // This issue has no short identifier, so the heading falls back to its id, which is also the
  // variable sent to Linear.
  session::Issue lin_issue{"linear", "uuid-1", "", "Speed", "https://linear.app/t/ENG-9", ""};
  EXPECT_EQ(svc->IssueTask(lin_issue), "Work on Linear issue uuid-1: Speed\nhttps://linear.app/t/ENG-9\n\nMake it fast.");
  EXPECT_EQ(base::json::parse(lin.requests("/graphql").at(0).body)["variables"], base::json({{"id", "uuid-1"}}));
}

}  // namespace
}  // namespace kiv::integrations
