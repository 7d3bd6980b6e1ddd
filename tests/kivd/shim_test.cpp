// kivd started as tmux: the version answer, forwarding to the daemon, and the
// hand-over to the real tmux; then a whole agent team end to end.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "tests/kivd/harness.h"
#include "tests/support/fake_http.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

// Runs the program through a symlink called tmux and checks which way it goes: answer by itself,
// post the command to the daemon, or start the real tmux. The first test works through a table of
// cases with a fake daemon, which picks its reply, sound or deliberately broken, by the first word
// of the command, and with a script as the real tmux that records its arguments and environment.
// The second test uses a real daemon and a scripted agent, whose output file must match line by
// line before the teammate session is examined.
std::string reply_json(int status, std::string_view reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A 200 reply whose body is sent as these chunks, then the given end.
std::string reply_chunked(const std::vector<std::string>& chunks, const std::string& end = "0\r\n\r\n") {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                    "Connection: close\r\n\r\n";
  // The size is in hex and followed by an extension that the reader has to skip. The five bytes
  // {"std go out as "5;ext=1", and the twelve after them as "c;ext=1". As the cut falls inside a
  // key, the chunks must be joined before the JSON is parsed.
  for (const auto& c : chunks) out += fmt::format("{:x};ext=1\r\n{}\r\n", c.size(), c);
  return out + end;
}

TEST(TmuxShim, ChoosesBetweenVersionDaemonAndRealTmux) {
  TempDir tmp{"kiv-shim"};
  const fs::path root = tmp.path, data = root / "data", team_bin = data / "teams-bin";
  const fs::path real = root / "real", rec = root / "rec", odd = root / "odd", broken = root / "broken";
  for (auto& d : {team_bin, real, rec, odd, broken}) fs::create_directories(d);
  // The file ends in a line break that must not end up in the Authorization header, which is
  // compared further down.
  write_file(data / "daemon.token", std::string(64, 'a') + "\n");
  const std::string shim = (team_bin / "tmux").string();
  write_script(real / "tmux", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (rec / "args").string() +
                                  "\nenv > " + (rec / "env").string() + "\necho real tmux\n");
  // Executable by its mode but not by its content, so starting it fails. The literal is split
  // because E is a hex digit and would otherwise be read as part of the \x escape.
  write_file(broken / "tmux", "\x7f" "ELF-not-really");
  fs::permissions(broken / "tmux", fs::perms::owner_all);

  FakeHTTP daemon;
  daemon.handler([](const Recorded& r) {
    auto body = base::parse_json(r.body);
    // The first word of argv picks the reply; a body that is not JSON falls through to the 400 at
    // the end.
    std::string word = body ? (*body)["argv"][0].get<std::string>() : "";
    if (word == "display-message") return reply_json(200, "OK", R"({"stdout":"%0\n"})");
    if (word == "set-option") return reply_json(200, "OK", R"({"stdout":""})");
    if (word == "chunked") return reply_chunked({R"({"std)", R"(out":"%1\n"})"});
    // A whole reply in the first chunk, then a size line that is none.
    if (word == "bad-chunk") return reply_chunked({R"({"stdout":"%1\n"})"}, "zz\r\n\r\n");
    if (word == "cut-chunk") return reply_chunked({R"({"stdout":"%1\n"})"}, "");
    // Read whole, the nesting would cost a hundred times its bytes.
    if (word == "deep")
      return reply_json(200, "OK", R"({"stdout":"%1\n","x":)" + std::string(65, '[') + std::string(65, ']') + "}");
    return reply_json(400, "Bad Request",
                      R"({"error":{"code":"bad_request","message":"bad request: unsupported command: )" + word +
                          R"("}})");
  });
  const std::string sock = (team_bin / "sock").string();
  const std::vector<std::string> team = {"TMUX=" + sock + ",0,0", "TMUX_PANE=%0", "KIV_TEAM=L1",
                                         "KIV_ADDR=" + daemon.addr(), "KIV_DATA_DIR=" + data.string()};
  // Takes the environment by value, so each case gets a copy with its own PATH.
  auto with = [](std::vector<std::string> env, std::string path) {
    env.push_back("PATH=" + path);
    return env;
  };
  // The program's own folder comes first, as in a team session. The search for the real tmux has
  // to pass over it, or the program would start itself again.
  const std::string normal = team_bin.string() + ":" + real.string() + ":/usr/bin:/bin";
  std::vector<std::string> down = team;
  // Replaces the KIV_ADDR entry by its index, so the order of team matters. The port is a free
  // one, where nothing is expected to answer.
  down[3] = "KIV_ADDR=127.0.0.1:" + std::to_string(free_port());

  // As err is a prefix, an empty one accepts any stderr. The codes follow the shell: 127 when no
  // tmux is found, 126 when one is found but cannot be started. In the "not executable" case a
  // working tmux stands later in PATH, yet the search ends at the first match. Other cases spell
  // the team's folder with extra slashes or reach the program through a second link, and it must
  // still recognise itself.
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    int code;
    std::string out, err;  // out exactly; err as a prefix
    bool real_ran = false;
  } cases[] = {
      {"version", {"-V"}, with(team, normal), 0, "tmux 3.4\n", ""},
      {"version and more", {"-V", "x"}, with(team, normal), 0, "real tmux\n", "", true},
      {"forwarded", {"-S", sock, "display-message", "-p", "#{pane_id}"}, with(team, normal), 0, "%0\n", ""},
      {"forwarded, empty answer", {"-S", sock, "set-option", "-g", "x"}, with(team, normal), 0, "", ""},
      {"refused", {"-S", sock, "new-window"}, with(team, normal), 1, "",
       "tmux: bad request: unsupported command: new-window\n"},
      {"daemon down", {"-S", sock, "list-panes"}, with(down, normal), 1, "", "tmux: daemon not reachable"},
      {"chunked reply", {"-S", sock, "chunked"}, with(team, normal), 0, "%1\n", ""},
      {"malformed chunk", {"-S", sock, "bad-chunk"}, with(team, normal), 1, "",
       "tmux: daemon not reachable at " + daemon.addr() + ": malformed chunk in the reply\n"},
      {"no last chunk", {"-S", sock, "cut-chunk"}, with(team, normal), 1, "",
       "tmux: daemon not reachable at " + daemon.addr() + ": incomplete chunked reply\n"},
      {"too deep", {"-S", sock, "deep"}, with(team, normal), 1, "",
       "tmux: invalid JSON: parse error at line 1, column 85: nesting deeper than 64 levels\n"},
      {"another socket", {"-S", "/tmp/mine", "ls"}, with(team, normal), 0, "real tmux\n", "", true},
      {"no command", {"-S", sock}, with(team, normal), 0, "real tmux\n", "", true},
      {"no TMUX", {"-S", "", "list-panes"}, with({"KIV_TEAM=L1", "KIV_ADDR=" + daemon.addr()}, normal), 0,
       "real tmux\n", "", true},
      {"no real tmux", {"ls"}, with(team, team_bin.string() + ":/nonexistent"), 127, "",
       "tmux: not installed (this session's tmux only serves its Claude agent team)\n"},
      {"not executable", {"ls"}, with(team, broken.string() + ":" + real.string()), 126, "", "tmux: "},
      {"only the team's and relative folders", {"ls"},
       with(team, team_bin.string() + "/:" + data.string() + "//teams-bin:rel:./x::"), 127, "", "tmux: not installed"},
      {"itself under another name", {"ls"}, with(team, odd.string()), 127, "", "tmux: not installed"},
      {"empty PATH", {"ls"}, with(team, ""), 127, "", "tmux: not installed"},
  };
  // The teams' own tmux program, and kivd itself under the name tmux.
  for (const char* program : {KIVD_TMUX_BIN, KIVD_BIN})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(program) + ": " + c.name);
    for (const auto& l : {fs::path(shim), odd / "tmux"}) {  // the program again, under another folder
      // Both links are made anew in each round, because they have to point at the program under
      // test.
      fs::remove(l);
      fs::create_symlink(program, l);
    }
    // Removed so that its existence after the run proves that this run started the real tmux.
    fs::remove(rec / "args");
    size_t before = daemon.requests().size();
    Ran r = run_with_env(shim, c.args, c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(fs::exists(rec / "args"), c.real_ran);
    if (c.real_ran) {
      std::string want;
      // The recording script prints one argument per line, so {"-V", "x"} is expected as "-V",
      // then "x".
      for (auto& a : c.args) want += a + "\n";
      EXPECT_EQ(read_file(rec / "args"), want) << "arguments reach the real tmux unchanged";
      std::string env = read_file(rec / "env");
      // tmux takes its default socket from TMUX, so an inherited value would send the real tmux to
      // the team's socket.
      EXPECT_EQ(env.find("TMUX="), std::string::npos) << env;
      EXPECT_EQ(env.find("TMUX_PANE="), std::string::npos) << env;
      EXPECT_NE(env.find("KIV_ADDR="), std::string::npos) << "the rest of the environment stays";
      EXPECT_EQ(daemon.requests().size(), before) << "nothing is forwarded";
    }
  }

  auto reqs = daemon.requests();
  ASSERT_GE(reqs.size(), 1u);
  // The first request comes from the first forwarded case, so the version cases before it sent
  // none. The session id in the path is the value of KIV_TEAM.
  EXPECT_EQ(reqs[0].request_line, "POST /v1/sessions/L1/tmux HTTP/1.1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + std::string(64, 'a'));
  auto body = base::parse_json(reqs[0].body);
  ASSERT_TRUE(body);
  // The pane comes from TMUX_PANE, and -S with its socket is removed from the forwarded words.
  EXPECT_EQ(*body, base::json({{"pane", "%0"}, {"argv", {"display-message", "-p", "#{pane_id}"}}}));
}

// The smallest whole run: a claude lead in the daemon drives tmux through its
// PATH as a lead does, opens a teammate, and uses the real tmux on a socket of
// its own; the teammate ends with its lead.
TEST(AgentTeam, EndToEnd) {
  Sandbox sb;
  const fs::path out = sb.root / "lead.out", mate_env = sb.root / "mate.env", own = sb.root / "own.sock";
  // Records its surroundings, then sleeps through exec so that the pane stays alive long enough to
  // be seen as running.
  write_script(sb.root / "mate.sh", "#!/bin/sh\nprintf '%s\\n' \"$TMUX_PANE\" \"$KIV_TEAM\" \"$PATH\" > " +
                                        mate_env.string() + "\nexec sleep 120\n");
  // run appends a command's output and then its exit code to the file. ${TMUX%%,*} cuts at the
  // first comma and leaves the team's socket. Commands with that socket go to the daemon; those
  // with own.sock reach the real tmux, where -f /dev/null keeps a user's configuration out. "end"
  // tells the test that the script is through, and the sleep keeps the lead alive until it is
  // deleted.
  write_script(sb.root / "bin" / "claude",
               "#!/bin/sh\n"
               "out=" + out.string() + "\n"
               "run() { \"$@\" >> \"$out\" 2>&1; echo \"rc=$?\" >> \"$out\"; }\n"
               "S=${TMUX%%,*}\n"
               "run tmux -S \"$S\" split-window -h -P -F '#{pane_id}'\n"
               "run tmux -S \"$S\" select-pane -t %1 -T reviewer\n"
               "run tmux -S \"$S\" respawn-pane -t %1 -k '" + (sb.root / "mate.sh").string() + "'\n"
               "run tmux -S \"$S\" list-panes -F '#{pane_id}'\n"
               "run tmux -S " + own.string() + " -f /dev/null new-session -d\n"
               "run tmux -S " + own.string() + " has-session\n"
               "run tmux -S " + own.string() + " kill-server\n"
               "echo end >> \"$out\"\n"
               "exec sleep 120\n");
  // The login shell's start-up files set a PATH of their own; the user's
  // comes last and puts the agent first.
  write_file(sb.home / ".profile", "export PATH=" + (sb.root / "bin").string() + ":$PATH\n");
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  const std::string token = token_of(sb);

  auto created = http(sb.addr, "POST", "/v1/sessions", token,
                      base::dump(base::json{{"provider", "claude"}, {"teams", true}, {"cwd", sb.home.string()}}));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string lead = base::parse_json(created.body).value()["id"];

  // One deadline for all three waits of this test, not 30 seconds for each.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(out).find("end\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // By command: split-window prints %1 and rc=0, select-pane and respawn-pane give rc=0 each,
  // list-panes prints %0, %1 and rc=0, and the three calls on the lead's own socket give rc=0
  // each. After a timeout, the comparison shows how far the script came.
  EXPECT_EQ(read_file(out), "%1\nrc=0\nrc=0\nrc=0\n%0\n%1\nrc=0\nrc=0\nrc=0\nrc=0\nend\n");

  // Asks the daemon anew on each call and returns the first session whose "lead" is this lead's
  // id, or a null value when there is none.
  auto teammate = [&]() -> base::json {
    auto list = base::parse_json(http(sb.addr, "GET", "/v1/sessions", token).body);
    if (!list) return {};
    for (auto& s : (*list)["sessions"])
      if (s.value("lead", "") == lead) return s;
    return {};
  };
  base::json mate = teammate();
  ASSERT_TRUE(mate.is_object());
  // The title was set by the script's select-pane -T.
  EXPECT_EQ(mate["title"], "reviewer");
  EXPECT_EQ(mate["status"], "running");
  EXPECT_EQ(mate["cwd"], sb.home.string());

  // The pane's script runs independently of the lead's, so its file may still be empty when the
  // lead has finished.
  while (read_file(mate_env).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::string env = read_file(mate_env);
  // The teammate sees its own pane id, the lead's session id as its team, and the teams folder
  // first in PATH, so its tmux calls take the same route as the lead's.
  EXPECT_TRUE(env.starts_with("%1\n" + lead + "\n" + (sb.data / "teams-bin").string() + ":")) << env;

  // Only the lead is deleted. The teammate has to end as a consequence, and its session stays in
  // the list with the status "exited".
  EXPECT_EQ(http(sb.addr, "DELETE", "/v1/sessions/" + lead, token).status, 204);
  while (teammate().value("status", "") == "running" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(teammate().value("status", ""), "exited") << "the teammate outlived its lead";
}

}  // namespace
}  // namespace kiv::testing
