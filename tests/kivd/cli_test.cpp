// In-process tests of the command line's pieces: flags, paths, the token
// file, the data-directory lock and the mcp commands against a fake daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/kivd/commands.h"
#include "cmd/kivd/flags.h"
#include "cmd/kivd/lock.h"
#include "cmd/kivd/paths.h"
#include "cmd/kivd/token.h"
#include "tests/support/fake_http.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::cmd {
namespace {

namespace fs = std::filesystem;

using kiv::testing::read_file;
using kiv::testing::TempDir;

// Calls the flag parser, the path helpers, the token loader, the data-directory lock and the mcp
// subcommands directly and checks their results, error texts and printed output. Tests that touch
// files work in a TempDir of their own. The mcp tests add a fake HTTP server, which the client
// reaches through its address and a token file written beforehand. HOME, the working directory and
// the umask belong to the whole process, so a change to one of them lasts until the test sets it
// again.
TEST(Flags, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string command, sub, addr;
    std::vector<std::string> rest = {};
    // Cases are filled in by position, so a row that needs a late field such as version must spell
    // out the fields before it; shorter rows take these defaults.
    ParseResult::Outcome outcome = ParseResult::Ok;
    std::string error = "";
    bool force = false, version = false;
  };
  const std::string def = kDefaultAddr;
  // One dash or two mean the same, and a value follows "=" or is the next word, even "-x". Flags
  // end at the first word that is not one: "--" is dropped there, while "-" or "run" stays in rest
  // with what follows. So "rules generate repo --force" leaves force false and rest as repo,
  // --force. The second word becomes sub for mcp and rules, but is left over for reindex and
  // install. When a flag is repeated the last one wins.
  std::vector<Case> cases = {
      {{"-addr", "127.0.0.1:1"}, "", "", "127.0.0.1:1"},
      {{"--addr=127.0.0.1:2"}, "", "", "127.0.0.1:2"},
      {{"--addr", "-x"}, "", "", "-x"},
      {{"-addr="}, "", "", ""},
      {{"-addr"}, "", "", def, {}, ParseResult::Error, "flag needs an argument: -addr"},
      {{"-nosuch"}, "", "", def, {}, ParseResult::Error, "flag provided but not defined: -nosuch"},
      {{"---addr=x"}, "", "", def, {}, ParseResult::Error, "bad flag syntax: ---addr=x"},
      {{"-=x"}, "", "", def, {}, ParseResult::Error, "bad flag syntax: -=x"},
      {{"-force=maybe"}, "", "", def, {}, ParseResult::Error,
       "invalid boolean value \"maybe\" for -force: parse error"},
      {{"-h"}, "", "", def, {}, ParseResult::Help},
      {{"--help"}, "", "", def, {}, ParseResult::Help},
      {{"-version"}, "", "", def, {}, ParseResult::Ok, "", false, true},
      {{"status", "--version"}, "status", "", def, {}, ParseResult::Ok, "", false, true},
      // Any other first word runs the daemon and is left over.
      {{"run", "-addr", "x"}, "", "", def, {"run", "-addr", "x"}},
      {{"-addr", "a:1", "--", "-b"}, "", "", "a:1", {"-b"}},
      {{"-", "-addr", "a:1"}, "", "", def, {"-", "-addr", "a:1"}},
      {{"mcp", "--addr", "127.0.0.1:9"}, "mcp", "", "127.0.0.1:9"},
      {{"mcp", "status", "--addr", "127.0.0.1:9"}, "mcp", "status", "127.0.0.1:9"},
      {{"mcp", ""}, "mcp", "", def},
      {{"rules", "generate", "--force", "repo"}, "rules", "generate", def, {"repo"},
       ParseResult::Ok, "", true},
      {{"rules", "generate", "repo", "--force"}, "rules", "generate", def, {"repo", "--force"}},
      {{"reindex", "extra"}, "reindex", "", def, {"extra"}},
      {{"install", "generate"}, "install", "", def, {"generate"}},
      {{"-force=false", "-force"}, "", "", def, {}, ParseResult::Ok, "", true},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep an empty argument visible: mcp with an empty second word is traced as [mcp][].
    for (auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Invocation inv = parse_command_line(c.args);
    EXPECT_EQ(inv.parsed.outcome, c.outcome);
    EXPECT_EQ(inv.parsed.error, c.error);
    // After Help or Error the remaining fields are not compared, so the address in those rows has
    // no effect.
    if (c.outcome != ParseResult::Ok) continue;
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.sub, c.sub);
    EXPECT_EQ(inv.flags.addr, c.addr);
    EXPECT_EQ(inv.parsed.rest, c.rest);
    EXPECT_EQ(inv.flags.force, c.force);
    EXPECT_EQ(inv.flags.version, c.version);
  }
}

TEST(Flags, UsageLayout) {
  std::string u = usage_text();
  std::istringstream in(u);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Guards the fixed indexes below, which go up to 9.
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "usage:");
  EXPECT_EQ(lines[9], "flags:");
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(lines[i]);
    // This synopsis is 45 characters long and runs past the description column, so the line is
    // compared whole instead.
    if (i == 6) {
      EXPECT_EQ(lines[i],
                "  kivd mcp install | uninstall [--profile id]   register it in each agent "
                "profile's CLI (all when omitted)");
      continue;
    }
    // Makes index 44 valid before it is read. A blank at index 43 and text at index 44 together
    // pin the start of the description.
    ASSERT_GT(lines[i].size(), 44u);
    EXPECT_NE(lines[i][44], ' ') << "description must start at column 45";
    EXPECT_EQ(lines[i][43], ' ');
  }
  EXPECT_NE(u.find("  -ocr-helper <helper> <file>\n    \tOCR program run as <helper> <file> "
                   "(default: kiv-ocr next to kivd on macOS, tesseract/pdftotext on Linux)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -addr string\n    \tlisten address (loopback only); for mcp: the daemon to "
                   "talk to (default \"127.0.0.1:47600\")\n"),
            std::string::npos);
  // The match runs into the next flag's name, which shows that a boolean flag has no type word and
  // no default, and that nothing stands between the two entries.
  EXPECT_NE(u.find("  -force\n    \trules generate: overwrite hand-written files\n  -google-api-url"),
            std::string::npos);
  EXPECT_NE(u.find("  -google-oauth-url string\n    \tGoogle OAuth base URL, empty = Google's "
                   "(tests)\n"),
            std::string::npos);
}

TEST(Paths, ExpandHome) {
  TempDir tmp;
  const fs::path d = tmp.path;
  // Building a string from a null pointer is undefined, so an unset HOME is read as empty.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/u/", 1);
  auto old_cwd = fs::current_path();
  fs::current_path(d);
  // Read back instead of reusing d: the system reports the resolved directory, which differs from
  // d when the temporary folder is reached through a symbolic link.
  std::string cwd = fs::current_path().string();
  // HOME ends in a slash here, yet "~" must give /home/u without one. "~/x/../y/./z/" becomes
  // /home/u/x/../y/./z/, and cleaning drops x, the dot and the last slash, leaving /home/u/y/z.
  // "~user" is not looked up but taken as an ordinary relative name, and ".." at the root stays at
  // the root.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      {"~/x/../y/./z/", "/home/u/y/z"},
      {"x", cwd + "/x"},
      {"~user/x", cwd + "/~user/x"},
      {"/a//b/../c/", "/a/c"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    auto got = expand_home(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  ::unsetenv("HOME");
  // Without HOME a tilde path is an error, while an absolute path does not need it and still
  // succeeds.
  auto none = expand_home("~/x");
  EXPECT_FALSE(none);
  EXPECT_TRUE(expand_home("/abs"));
  fs::current_path(old_cwd);
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST(MCPCommand, AddsOnlyNonDefaultSettings) {
  std::string old_home = std::getenv("HOME");
  ::setenv("HOME", "/home/u", 1);
  // The command names the running program, here the test binary, so the expected path has to be
  // asked for.
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  using V = std::vector<std::string>;
  // Both values equal the defaults, the data directory being .kiv under HOME, so neither is
  // written out.
  EXPECT_EQ(*mcp_command("127.0.0.1:47600", "/home/u/.kiv"), (V{*exe, "mcp"}));
  EXPECT_EQ(*mcp_command("127.0.0.1:47600", "/d"), (V{*exe, "mcp", "--data-dir", "/d"}));
  EXPECT_EQ(*mcp_command("localhost:47600", "/d"),
            (V{*exe, "mcp", "--data-dir", "/d", "--addr", "localhost:47600"}));
  EXPECT_EQ(*mcp_command("[::1]:47600", "/home/u/.kiv"), (V{*exe, "mcp", "--addr", "[::1]:47600"}));
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST(Token, CreatedOnceAndReadBack) {
  TempDir tmp;
  const fs::path d = tmp.path;
  std::string path = (d / "daemon.token").string();
  ::umask(0);  // the mode must not depend on the umask
  auto t = load_token(path);
  ::umask(022);
  ASSERT_TRUE(t) << t.error().message();
  std::string raw = read_file(path);
  ASSERT_EQ(raw.size(), 65u);
  EXPECT_EQ(raw.back(), '\n');
  // The first character outside lower-case hex is at index 64, the newline, so the 64 before it
  // are all hex digits.
  EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(*t, raw.substr(0, 64));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = load_token(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);
  // The second call must read the file, not make a new token, or clients holding the old one would
  // be refused.
  EXPECT_EQ(read_file(path), raw);

  // Another daemon's token is a different one.
  fs::path d2 = d / "other";
  fs::create_directories(d2);
  auto other = load_token((d2 / "daemon.token").string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *t);
}

TEST(Token, ContentRules) {
  TempDir tmp;
  const fs::path d = tmp.path;
  std::string path = (d / "daemon.token").string();
  // Here want is the token when ok is true and the error text otherwise. White space around the
  // token is trimmed before it is counted, so three blanks and a newline count as 0 characters.
  // Length decides, not the alphabet: 32 times "x" passes and 20 times "a" does not.
  struct Case {
    std::string content;
    bool ok;
    std::string want;
  } cases[] = {
      {"\n\n  " + std::string(40, '#') + " \n\n", true, std::string(40, '#')},
      {std::string(32, 'x'), true, std::string(32, 'x')},
      {std::string(20, 'a') + "\n", false,
       path + " is damaged (20 characters): delete it and start kivd again to get a new token"},
      {"   \n", false,
       path + " is damaged (0 characters): delete it and start kivd again to get a new token"},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before load_token reads it.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto t = load_token(path);
    ASSERT_EQ(t.has_value(), c.ok) << c.content;
    EXPECT_EQ(c.ok ? *t : t.error().message(), c.want);
    EXPECT_EQ(read_file(path), c.content) << "the file is never rewritten";
  }
  // A read error other than a missing file is returned, not papered over.
  fs::remove(path);
  // A directory of that name exists but cannot be read as a file, which is a different failure
  // from a missing token.
  fs::create_directory(path);
  EXPECT_FALSE(load_token(path));
}

TEST(DataDirLock, OneHolderAtATime) {
  TempDir tmp;
  const fs::path d = tmp.path;
  {
    auto first = DataDirLock::acquire(d.string());
    ASSERT_TRUE(first) << first.error().message();
    // Both attempts come from one process, so the lock must belong to its holder object. A lock
    // owned by the process, as with fcntl's F_SETLK, would let this one through.
    auto second = DataDirLock::acquire(d.string());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("another kivd is already running"), std::string::npos);
    EXPECT_NE(second.error().message().find(d.string()), std::string::npos);
  }
  // The block above has ended and destroyed first, so the directory is free again.
  EXPECT_TRUE(DataDirLock::acquire(d.string())) << "released with its holder";
}

// The fake daemon's profile list and its answers to registration calls.
class MCPCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "daemon.token") << std::string(64, 'f') << "\n";
    server_.handler([this](const kiv::testing::Recorded& r) { return answer(r); });
  }
  std::string answer(const kiv::testing::Recorded& r) {
    using kiv::testing::http_reply;
    // The space after the path makes the match exact; a longer path would be taken for a
    // registration call.
    if (r.request_line.starts_with("GET /v1/profiles "))
      return http_reply(200, "OK", "application/json", profiles_);
    // POST /v1/profiles/{id}/mcp
    std::string path = r.request_line.substr(5, r.request_line.find(' ', 5) - 5);
    // Cuts off "/v1/profiles/" (13 characters) and "/mcp" (4). For /v1/profiles/claude/mcp, 23
    // characters long, that leaves 6: claude.
    std::string id = path.substr(13, path.size() - 13 - 4);
    bool enabled = base::json::parse(r.body)["enabled"].get<bool>();
    if (id == "broken")
      return http_reply(500, "Internal Server Error", "application/json",
                        R"({"error":{"code":"internal","message":"claude mcp add: exit 1"}})");
    return http_reply(200, "OK", "application/json",
                      base::json({{"id", id}, {"mcp", enabled ? "registered" : "missing"}}).dump());
  }
  struct Out {
    base::Status st;
    std::string out;
  };
  Out run(std::string_view sub, std::string_view profile, std::string addr = "") {
    char* buf = nullptr;
    size_t len = 0;
    // The stream sets buf and len when it is flushed or closed, so the text is copied after
    // fclose, and the buffer, which the caller owns, is freed after that.
    std::FILE* f = open_memstream(&buf, &len);
    auto client = mcp::NewClient(addr.empty() ? server_.addr() : addr, dir_.string());
    Out o{mcp_cmd(sub, profile, client, f), ""};
    std::fclose(f);
    o.out.assign(buf, len);
    std::free(buf);
    return o;
  }
  // Leaves out the GET for the profile list, so an empty result means that no registration was
  // changed.
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (auto& r : server_.requests())
      if (r.request_line.starts_with("POST ")) out.push_back(r.request_line + " " + r.body);
    return out;
  }

  TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ must stay above this line.
  fs::path dir_ = tmp_.path;
  kiv::testing::FakeHTTP server_;
  // The profiles cover the different outcomes: one that can be registered, one whose CLI is not
  // installed and whose name is wider than its column, one without mcp support, and one whose
  // registration the fake daemon refuses.
  std::string profiles_ = R"({"profiles":[
    {"id":"claude","provider":"claude","config_dir":"","installed":true,"mcp":"missing"},
    {"id":"work-long-profile-name","provider":"codex","config_dir":"/c/x","installed":false,"mcp":"missing"},
    {"id":"shell","provider":"shell","config_dir":"","installed":true,"mcp":"unsupported"},
    {"id":"broken","provider":"claude","config_dir":"/b","installed":true,"mcp":"registered"}]})";
};

TEST_F(MCPCommands, Status) {
  auto o = run("status", "");
  ASSERT_TRUE(o.st);
  // The id is padded to 20 characters and the next two columns to 12, with a space after each. The
  // 22-character name is not cut but pushes its row to the right. An empty config_dir is shown as
  // the CLI default.
  EXPECT_EQ(o.out,
            "claude               claude       missing      (CLI default)\n"
            "work-long-profile-name codex        missing      /c/x\n"
            "shell                shell        unsupported  (CLI default)\n"
            "broken               claude       registered   /b\n");
  EXPECT_TRUE(posts().empty());
}

TEST_F(MCPCommands, InstallAllKeepsGoingPastAFailure) {
  auto o = run("install", "");
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.st.error().message(), "some profiles failed");
  // The unsupported shell profile gets no line at all, and a missing CLI is reported as skipped.
  // The daemon's own message explains the failure, while the returned error just sums up.
  EXPECT_EQ(o.out,
            "claude               registered\n"
            "work-long-profile-name skipped: codex CLI not installed\n"
            "broken               failed: claude mcp add: exit 1\n");
  // The broken profile is listed as registered already and is sent all the same: install does not
  // rely on the listed state.
  EXPECT_EQ(posts(), (std::vector<std::string>{
                         "POST /v1/profiles/claude/mcp HTTP/1.1 {\"enabled\":true}",
                         "POST /v1/profiles/broken/mcp HTTP/1.1 {\"enabled\":true}"}));
}

TEST_F(MCPCommands, NamedProfileIsSentEvenWhenNotInstalled) {
  // A missing CLI causes a skip when no profile is named; a named one goes to the daemon, whose
  // answer supplies the printed state.
  auto o = run("uninstall", "work-long-profile-name");
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.out, "work-long-profile-name missing\n");
  EXPECT_EQ(posts(), (std::vector<std::string>{
                         "POST /v1/profiles/work-long-profile-name/mcp HTTP/1.1 {\"enabled\":false}"}));
}

TEST_F(MCPCommands, UnknownOrUnsupportedProfile) {
  for (std::string name : {"nosuch", "shell"}) {
    auto o = run("install", name);
    ASSERT_FALSE(o.st);
    // A profile that exists but cannot take mcp gets the same error as an unknown one, and neither
    // leads to a POST.
    EXPECT_EQ(o.st.error().message(), "no agent profile \"" + name + "\" (see kivd mcp status)");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(posts().empty());
}

TEST_F(MCPCommands, DaemonDownGetsTheStartHintBeforeTheSubCommandIsJudged) {
  // The fake server keeps running, so the missing token file alone must produce the unreachable
  // error.
  fs::remove(dir_ / "daemon.token");
  auto o = run("frobnicate", "");
  ASSERT_FALSE(o.st);
  EXPECT_TRUE(o.st.error().is(mcp::ErrNoDaemon));
  EXPECT_TRUE(o.st.error().message().starts_with("daemon not reachable: no token at "));
  EXPECT_TRUE(o.st.error().message().ends_with(
      "\nstart the daemon first (kivd, or kivd install), with the same --addr/--data-dir"));

  std::ofstream(dir_ / "daemon.token") << std::string(64, 'f') << "\n";
  // With the token back, the same word gets as far as the check of the subcommand's name.
  o = run("frobnicate", "");
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.st.error().message(),
            "unknown command: kivd mcp frobnicate (install, uninstall, status, or none to serve)");
}

TEST_F(MCPCommands, APIErrorsAreNotGivenTheStartHint) {
  // Replaces the handler from SetUp, so the profile list itself is refused.
  server_.handler([](const kiv::testing::Recorded&) {
    return kiv::testing::http_reply(401, "Unauthorized", "application/json",
                                    R"({"error":{"code":"unauthorized","message":"missing or invalid token"}})");
  });
  auto o = run("status", "");
  ASSERT_FALSE(o.st);
  // Equality, not a search, shows that no hint was added: a daemon that answers 401 is already
  // running, and advice to start it would mislead.
  EXPECT_EQ(o.st.error().message(), "missing or invalid token");
}

}  // namespace
}  // namespace kiv::cmd
