// The GitHub and Linear routes, the status of every integration, the Linear
// file proxy, the task of an issue session and the pull-request watcher,
// against a fake Linear on 127.0.0.1 and a fake `gh` on the search path.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/att_tokens.h"
#include "base/log.h"
#include "base/query.h"
#include "tests/support/git_repo.h"
#include "integrations/service.h"
#include "server_fixture.h"
#include "tests/support/fake_linear.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_secrets.h"

namespace kiv::api::testing_api {
namespace {

using kiv::testing::FakeLinear;
using kiv::testing::form_values;
using kiv::testing::http_reply;
using kiv::testing::Recorded;

std::string slurp(const std::string& path) {
  // A file that does not exist reads as an empty string, so gh_lines gives no lines as long as gh
  // has not run.
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Owns the service and all that it points to. The service keeps the address of the session manager
// and calls back into now, which is declared after it and so would be destroyed first. TearDown
// therefore ends the service itself and does not leave that to the destructors.
class LinearRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    bin = (root / "bin").string();
    fs::create_directories(bin);
    const char* p = getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    old_path = p ? p : "";
    // The fake's folder comes first so that it wins over an installed gh. The rest stays, since
    // the sessions and the scripts need git, touch and sleep. This happens before the server
    // starts its threads.
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    before_listen = [this](Server& s) {
      auto i = integrations::Service::New(data.string(), secrets, *vault, mgr.get());
      // ASSERT leaves just this lambda, not SetUp, so integ can still be null in TearDown.
      ASSERT_TRUE(i) << i.error().message();
      integ = std::move(*i);
      integ->LinearURL = lin.base() + "/graphql";
      integ->LinearMCPURL = lin.base();
      // The closing slash belongs to the value: this is the start that a file address must have
      // for the proxy to fetch it.
      integ->LinearFiles = lin.base() + "/files/";
      integ->Redirect = "http://127.0.0.1:47600/v1/drive/callback";
      // Tests move the watcher's time by storing to now, and the value is read afresh at each
      // call.
      integ->Now = [this] { return now.load(); };
      s.Integrate(*integ);
    };
    start();
  }
  void TearDown() override {
    // The order matters. The watcher uses the session manager, so it stops before the base takes
    // that down. The server holds a reference to the service, so it goes before the service does.
    // PATH comes back last, when no watcher can start gh any more.
    if (integ) integ->Stop();
    ServerTest::TearDown();
    integ.reset();
    setenv("PATH", old_path.c_str(), 1);
  }
  // The fake gh: appends its arguments, one run a line with NUL between
  // them, then runs the body.
  void write_gh(const std::string& body) {
    std::string path = bin + "/gh";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it can run. A run of "gh api user" is recorded as api, NUL, user, NUL and a newline.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << runs()
                        << "'\necho >> '" << runs() << "'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string runs() const { return (root / "gh-runs").string(); }
  // One entry for each run, with the NUL bytes kept inside the string. An argument with a newline
  // in it would split its run into several entries.
  std::vector<std::string> gh_lines() {
    std::vector<std::string> out;
    std::istringstream in(slurp(runs()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A git repository with one commit, for sessions with a worktree.
  fs::path make_repo() {
    fs::path repo = root / "repo";
    fs::create_directories(repo);
    std::ofstream(repo / "README") << "hi\n";
    // A worktree needs a commit to start from. commit_folder returns an empty string on success.
    EXPECT_EQ(kiv::testing::commit_folder(repo.string()), "");
    return repo;
  }
  // Starts a shell session on an issue; "task" and "worktree" as given.
  apitest::HttpReply issue_session(const fs::path& cwd, base::json issue, base::json extra = base::json::object()) {
    base::json body = {{"provider", "shell"}, {"cwd", cwd.string()}, {"issue", std::move(issue)}};
    // Keys in extra replace those of the same name set above.
    body.update(extra);
    return call("POST", "/v1/sessions", msg(body));
  }
  apitest::HttpReply bare(const std::string& target) {
    auto r = apitest::get(port, target, "");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : apitest::HttpReply{};
  }

  FakeLinear lin;
  kiv::testing::MemorySecrets secrets;
  std::unique_ptr<integrations::Service> integ;
  std::string bin, old_path;
  // Atomic because the watcher's thread reads it while the test's thread writes it.
  std::atomic<int64_t> now{1'800'000'000'000};
};

TEST_F(LinearRoutes, StatusWithNothingConnected) {
  integ->GitHubStatusKeep = std::chrono::milliseconds(0);  // gh changes below
  setenv("PATH", bin.c_str(), 1);  // no gh anywhere
  auto r = call("GET", "/v1/integrations");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"x({"github":{"connected":false,"user":"","reason":"gh is not installed (https://cli.github.com)"},)x"
            R"("linear":{"connected":false,"user":"","reason":"Linear is not connected","one_click":true},)"
            R"("drive":{"connected":false,"user":"","reason":"Google Drive is not connected"}})"
            "\n");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  write_gh("echo octo");
  secrets.items["linear"] = "lin_api_key_1";
  r = call("GET", "/v1/integrations");
  EXPECT_EQ(r.json()["github"], base::json::parse(R"({"connected":true,"user":"octo"})"));
  // Once connected, the entry loses reason and one_click. The user stays empty, as a key put
  // straight into the store brings no name with it.
  EXPECT_EQ(r.json()["linear"], base::json::parse(R"({"connected":true,"user":""})"));
  // The Linear status asks nobody.
  EXPECT_TRUE(lin.http.requests().empty());
}

TEST_F(LinearRoutes, GitHubRoutes) {
  // Any call but "api user" gets one reply that serves both the pull-request search and the
  // contributions, each reading its own part.
  write_gh(R"(case "$1 $2" in
"api user") echo octo ;;
*) echo '{"data":{"search":{"nodes":[]}, "viewer":{"createdAt":"2015-01-01T00:00:00Z"}}}' ;;
esac)");
  auto r = call("GET", "/v1/github/prs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"prs\":[]}\n");

  time_t t = time(nullptr);
  // The upper limit is the current year, so it has to be worked out here instead of being written
  // into the cases.
  struct tm lt{};
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900;
  struct Case {
    std::string q;
    bool ranged;
  };
  // Years from 2008 to the current one are passed on to gh. Anything else, such as 2007, next year
  // or "abc", is not an error: the request succeeds without a range.
  const Case cases[] = {{"2007", false},
                        {"abc", false},
                        {"", false},
                        {std::to_string(year + 1), false},
                        {"2008", true},
                        {std::to_string(year), true},
                        {"%2B2010", true}};
  for (const auto& c : cases) {
    // Runs are appended to the file, so it is removed first to leave just the run of this case.
    fs::remove(runs());
    r = call("GET", "/v1/github/contributions?year=" + c.q);
    ASSERT_EQ(r.status, 200) << c.q << r.body;
    // since is the year of the createdAt that the fake gh prints, whatever year was asked for.
    EXPECT_EQ(r.body, "{\"days\":[],\"since\":2015}\n");
    std::string run = slurp(runs());
    EXPECT_EQ(run.find("(from: ") != std::string::npos, c.ranged) << c.q;
  }
  r = call("GET", "/v1/github/contributions?year=" + std::to_string(year));
  // The file still holds the run for 2010 from the last case, so the search names the current
  // year's own start.
  EXPECT_NE(slurp(runs()).find("(from: \"" + std::to_string(year) + "-01-01T00:00:00Z\""), std::string::npos);

  // With this exit status gh reports that it is not signed in, which the route turns into a 409
  // and not an upstream error.
  write_gh("exit 4");
  r = call("GET", "/v1/github/prs");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["error"]["code"], "not_connected");
}

TEST_F(LinearRoutes, LinearSignIns) {
  // An empty object starts the browser sign-in. A body with api_key, as further down, stores a key
  // instead.
  auto r = call("PUT", "/v1/integrations/linear", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = r.json()["auth_url"];
  EXPECT_TRUE(url.starts_with(lin.base() + "/authorize?client_id=client-1&")) << url;
  std::string state = form_values(url.substr(url.find('?') + 1))["state"];

  auto page = bare("/v1/linear/callback?state=" + state + "&code=c1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body,
            "<!doctype html><meta charset=utf-8><title>Linear connected</title><h1>Linear connected</h1><p>You can "
            "close this tab and go back to KIV.</p>");
  // The state is used up by the first visit, so reloading the page cannot complete the sign-in
  // twice.
  page = bare("/v1/linear/callback?state=" + state + "&code=c1");
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("<title>Linear not connected</title>"), std::string::npos);

  lin.on("/graphql", [](const Recorded&) {
    // The upstream message repeats the refused key, so that the check below can show it is taken
    // out before the text reaches the client.
    return FakeLinear::json_reply(200, R"({"errors":[{"message":"Invalid key lin_api_refused","extensions":{"code":"AUTHENTICATION_ERROR"}}]})");
  });
  r = call("PUT", "/v1/integrations/linear", R"({"api_key":"lin_api_refused"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["code"], "bad_request");
  EXPECT_EQ(r.json()["error"]["message"], "bad request: Linear rejected the API key: Invalid key [redacted]");

  r = call("PUT", "/v1/integrations/linear", R"({"api_key":"k","more":1})");
  EXPECT_EQ(r.status, 400);

  lin.on("/graphql", [](const Recorded&) {
    return FakeLinear::json_reply(200, R"({"data":{"viewer":{"name":"Ada","email":"ada@example.com"}}})");
  });
  r = call("PUT", "/v1/integrations/linear", R"({"API_KEY":"lin_api_good"})");
  EXPECT_EQ(r.status, 200);
  // The fake gives both a name and an e-mail address, and the address is the one shown.
  EXPECT_EQ(r.body, "{\"connected\":true,\"user\":\"ada@example.com\"}\n");
  // The OAuth grant of the browser sign-in was revoked first.
  auto revoke = form_values(lin.requests("/token").back().body);
  EXPECT_EQ(revoke["token"], "refresh-1");
  EXPECT_FALSE(secrets.has("linear-oauth"));

  r = call("DELETE", "/v1/integrations/linear");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"connected\":false,\"user\":\"\"}\n");
  EXPECT_FALSE(secrets.has("linear"));
}

TEST_F(LinearRoutes, IssueRoutes) {
  // No key is stored yet, so the answer is 409. The fake gets its handler further down.
  auto r = call("GET", "/v1/linear/issues");
  EXPECT_EQ(r.status, 409);
  secrets.items["linear"] = "lin_api_key_1";
  // All GraphQL requests share one path, so the fake tells them apart by how the query text
  // begins: a change, a single issue by id, or else the list.
  lin.on("/graphql", [](const Recorded& r) {
    std::string q = base::json::parse(r.body)["query"];
    if (q.starts_with("mutation")) return FakeLinear::json_reply(200, R"({"data":{"attachmentCreate":{"success":true}}})");
    if (q.starts_with("query($id")) return FakeLinear::json_reply(200, R"({"data":{"issue":{"description":"d"}}})");
    return FakeLinear::json_reply(200, R"({"data":{"viewer":{"assignedIssues":{"nodes":[]}}}})");
  });
  r = call("GET", "/v1/linear/issues");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"issues\":[]}\n");
  r = call("GET", "/v1/linear/issues/ENG-1");
  // The fake sends a description alone. The missing lists come out as empty arrays, so a client
  // need not check for absent fields.
  EXPECT_EQ(r.body, "{\"description\":\"d\",\"attachments\":[],\"comments\":[]}\n");
  r = call("POST", "/v1/linear/issues/ENG-1/link", R"({"url":"https://github.com/o/r/pull/1","title":"Fix"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"linked\":true}\n");
  // The fake would accept this link, so the refusal comes from the route's own check of the
  // scheme.
  r = call("POST", "/v1/linear/issues/ENG-1/link", R"({"url":"http://github.com/o/r/pull/1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "bad request: link needs an issue id and an https url");
}

TEST_F(LinearRoutes, FileProxy) {
  std::string file_url = base::query_escape(lin.base() + "/files/x");
  std::string ctype;
  // ctype is captured by reference, so the cases below change the upstream type without setting a
  // new handler.
  lin.on("/files/", [&](const Recorded&) { return http_reply(200, "OK", ctype, "BYTES"); });

  // No token, a wrong one: 401 before anything else.
  auto r = bare("/v1/linear/file?url=" + file_url);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"]["code"], "unauthorized");
  // With the daemon token the request gets further and fails because Linear is not connected.
  r = call("GET", "/v1/linear/file?url=" + file_url);
  EXPECT_EQ(r.status, 409);
  secrets.items["linear"] = "lin_api_key_1";

  struct Case {
    std::string type;
    int status;
    std::string served;
  };
  // The type is compared in lower case and without its parameters, so "IMAGE/PNG; charset=binary"
  // is served as image/png. A broken parameter or a missing subtype refuses the file, and PDF must
  // match in full: "application/pdf+evil" does not pass on its beginning.
  const Case cases[] = {
      {"IMAGE/PNG; charset=binary", 200, "image/png"},
      {"video/mp4", 200, "video/mp4"},
      {"application/pdf", 200, "application/pdf"},
      {"text/html", 415, ""},
      {"", 415, ""},
      {"image/png; =x", 415, ""},
      {"image", 415, ""},
      {"application/pdf+evil", 415, ""},
  };
  for (const auto& c : cases) {
    ctype = c.type;
    r = call("GET", "/v1/linear/file?url=" + file_url);
    EXPECT_EQ(r.status, c.status) << c.type;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "BYTES");
      EXPECT_EQ(r.header("Content-Type"), c.served);
      // The bytes come from outside but are served from the daemon's own address. These headers
      // keep a browser from guessing another type and from running anything in them.
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
      EXPECT_EQ(r.header("Cache-Control"), "private, max-age=600");
    } else {
      EXPECT_EQ(r.json()["error"]["code"], "binary");
      EXPECT_EQ(r.json()["error"]["message"], "not a picture, video or PDF");
    }
  }

  // An attachment token in the query stands in for the header until it expires.
  ctype = "image/png";
  std::string token = call("POST", "/v1/attachments/token").json()["token"];
  r = bare("/v1/linear/file?url=" + file_url + "&token=" + token);
  EXPECT_EQ(r.status, 200);
  // Moving the token store's clock 11 minutes ahead takes the token past its life without a wait.
  server->attachment_tokens().now = [] { return AttTokens::Clock::now() + std::chrono::minutes(11); };
  r = bare("/v1/linear/file?url=" + file_url + "&token=" + token);
  EXPECT_EQ(r.status, 401);

  // The address does not begin with LinearFiles, so it is refused as a bad request.
  r = call("GET", "/v1/linear/file?url=" + base::query_escape("https://evil.example/x.png"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["message"], "bad request: not a Linear file URL");
  lin.on("/files/", [](const Recorded&) { return http_reply(404, "Not Found", "text/plain", "no"); });
  r = call("GET", "/v1/linear/file?url=" + file_url);
  // An upstream 404 becomes a 502, so it cannot be taken for a missing route or file of the
  // daemon.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"]["message"], "upstream error: Linear file: HTTP 404");
}

// A file longer than the proxy sends is cut at exactly 25 MiB, answered
// 200, and the upstream length is not passed on.
TEST_F(LinearRoutes, FileProxyCutsLargeFiles) {
  secrets.items["linear"] = "lin_api_key_1";
  // 30 MiB, so the reply is 5 MiB over the limit and its own Content-Length would be wrong for
  // what is sent.
  std::string big = http_reply(200, "OK", "video/mp4", std::string(30 * 1024 * 1024, 'v'));
  lin.on("/files/", [&](const Recorded&) { return big; });
  auto r = call("GET", "/v1/linear/file?url=" + base::query_escape(lin.base() + "/files/big.mp4"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 26214400u);
  // The header has to give the length after the cut: 25 * 1024 * 1024 = 26214400.
  EXPECT_EQ(r.header("Content-Length"), "26214400");
}

TEST_F(LinearRoutes, IssueSessionGetsItsTask) {
  write_gh("printf 'Steps to reproduce\\n'");
  base::json issue = {{"source", "github"},
                      {"id", "I_1"},
                      {"identifier", "#7"},
                      {"title", "Crash"},
                      {"url", "https://github.com/o/r/issues/7"}};
  auto r = issue_session(home, issue);
  ASSERT_EQ(r.status, 201) << r.body;
  // The task is a heading, the address, an empty line and the text that gh printed, without its
  // closing newline.
  EXPECT_EQ(r.json()["task"], "Work on GitHub issue #7: Crash\nhttps://github.com/o/r/issues/7\n\nSteps to reproduce");
  // A task of the request's own is kept.
  r = issue_session(home, issue, {{"task", "mine"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["task"], "mine");
}

// Without the integrations attached, an issue session starts without a task.
using NoIntegrations = ServerTest;
// The alias gives these tests a suite name of their own while they use the plain fixture, which
// sets no before_listen.
TEST_F(NoIntegrations, IssueSessionKeepsAnEmptyTask) {
  start();
  auto r = call("POST", "/v1/sessions",
                msg({{"provider", "shell"},
                     {"cwd", home.string()},
                     {"issue",
                      {{"source", "github"}, {"id", "I_1"}, {"title", "Crash"}, {"url", "https://github.com/o/r/issues/7"}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  // The field is left out altogether, not sent as an empty string.
  EXPECT_FALSE(r.json().contains("task"));
  // The issue is still checked.
  r = call("POST", "/v1/sessions",
           msg({{"provider", "shell"},
                {"cwd", home.string()},
                {"issue", {{"source", "github"}, {"id", "I_1"}, {"title", "Crash"}, {"url", "http://x/7"}}}}));
  EXPECT_EQ(r.status, 400);
}

// The pull-request watcher on a shell session in a real git worktree.
TEST_F(LinearRoutes, WatcherLinksPullRequests) {
  fs::path repo = make_repo();
  secrets.items["linear"] = "lin_api_key_1";
  lin.on("/graphql", [](const Recorded&) {
    return FakeLinear::json_reply(200, R"({"data":{"attachmentCreate":{"success":true}}})");
  });
  // The pull request is already merged, and the watcher must link it all the same.
  write_gh(R"(echo '[{"number":9,"title":"Fix it","url":"https://github.com/o/r/pull/9","state":"MERGED"}]')");
  auto r = issue_session(repo,
                         {{"source", "linear"},
                          {"id", "uuid-9"},
                          {"identifier", "ENG-9"},
                          {"title", "Nine"},
                          {"url", "https://linear.app/t/ENG-9"}},
                         {{"worktree", true}, {"task", "t"}});
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.json()["id"];
  std::string branch = r.json()["worktree"]["branch"];
  int64_t created = r.json()["created_at"];

  // 73 hours later the session is not looked at.
  std::map<std::string, std::string> errs;
  // The limit on a session's age lies between this time and the 71 hours used below. Both count
  // from the session's own creation, not from the fixture's starting time.
  now = created + 73LL * 3600 * 1000;
  integ->watchPass(errs);
  EXPECT_TRUE(gh_lines().empty());

  // A failing Linear link is logged once per distinct text, and the session
  // stays unlinked.
  std::string logged;
  // Declared outside the block because the handler refers to it and stays in place until it is
  // replaced further down.
  int status = 500;
  {
    kiv::testing::LogCapture capture;
    now = created + 71LL * 3600 * 1000;
    lin.on("/graphql", [&](const Recorded&) { return FakeLinear::json_reply(status, "{}"); });
    integ->watchPass(errs);
    integ->watchPass(errs);
    status = 502;
    integ->watchPass(errs);
    logged = capture.text();
    // Three passes fail with 500, 500 and 502. The second repeats the first one's text, which
    // leaves two lines.
    EXPECT_EQ(capture.count("pull request link"), 2u) << logged;
  }
  EXPECT_NE(logged.find("session " + id + ": pull request link: upstream error: Linear replied HTTP 500\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("session " + id + ": pull request link: upstream error: Linear replied HTTP 502\n"),
            std::string::npos)
      << logged;
  // Each failed pass asked gh again, as the session was still unlinked, so a passing fault at
  // Linear is made good later.
  EXPECT_EQ(gh_lines().size(), 3u);
  auto line = gh_lines().at(0);
  // The NULs are added as characters, since a string literal would end at the first one. They also
  // make sure that the branch is one whole argument.
  EXPECT_NE(line.find(std::string("--head") + '\0' + branch + '\0'), std::string::npos);
  EXPECT_TRUE(mgr->List().at(0).Issue->PRURL.empty());

  // Through the running watcher: linked on Linear first, then on the session.
  lin.on("/graphql", [](const Recorded&) {
    return FakeLinear::json_reply(200, R"({"data":{"attachmentCreate":{"success":true}}})");
  });
  // Set before Start so that the first waits are already short. now still stands at 71 hours,
  // within the limit.
  integ->PRInterval = std::chrono::milliseconds(20);
  integ->Start();
  // The link is made on the watcher's thread, so the test has to wait for it.
  ASSERT_TRUE(eventually([&] { return !mgr->List().at(0).Issue->PRURL.empty(); }));
  EXPECT_EQ(mgr->List().at(0).Issue->PRURL, "https://github.com/o/r/pull/9");
  auto sent = base::json::parse(lin.requests("/graphql").back().body);
  // Linear is given the issue's id, uuid-9, and not its readable identifier, ENG-9.
  EXPECT_EQ(sent["variables"], base::json::parse(R"({"i":{"issueId":"uuid-9","title":"Fix it",
    "url":"https://github.com/o/r/pull/9"}})"));
  auto events = log->Since(id, 0, 1000);
  ASSERT_TRUE(events);
  bool linked = false;
  for (const auto& e : *events)
    if (e.Type == "issue.linked") {
      linked = true;
      EXPECT_EQ(base::json::parse(e.Payload), base::json::parse(R"({"url":"https://github.com/o/r/pull/9","remote":true})"));
    }
  EXPECT_TRUE(linked);
  // A linked session is left alone.
  size_t runs_now = gh_lines().size();
  // Ends the background passes so that the one below runs alone and the count is its own. TearDown
  // calls Stop a second time.
  integ->Stop();
  integ->watchPass(errs);
  EXPECT_EQ(gh_lines().size(), runs_now);
}

// Stop waits for the pass in progress, whose gh run may take a while.
TEST_F(LinearRoutes, StopWaitsForARunningPass) {
  fs::path repo = make_repo();
  std::string started = (root / "started").string(), finished = (root / "finished").string();
  // The two files mark the start and the end of a run that lasts a second. The empty list leaves
  // nothing to link.
  write_gh("touch '" + started + "'; sleep 1; touch '" + finished + "'; echo '[]'");
  auto r = issue_session(
      repo, {{"source", "github"}, {"id", "I_1"}, {"title", "One"}, {"url", "https://github.com/o/r/issues/1"}},
      {{"worktree", true}, {"task", "t"}});
  ASSERT_EQ(r.status, 201) << r.body;
  // Set from the session's own creation time, so that the watcher finds it young enough to look
  // at.
  now = r.json()["created_at"].get<int64_t>() + 1000;
  integ->PRInterval = std::chrono::milliseconds(20);
  integ->Start();
  // Waits until gh is really running. Stopping earlier might find no pass in progress and prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  integ->Stop();
  // If Stop returned at once, gh would still be in its one-second sleep and this file would not
  // exist.
  EXPECT_TRUE(fs::exists(finished));
}

}  // namespace
}  // namespace kiv::api::testing_api
