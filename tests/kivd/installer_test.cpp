// The service installer's own pieces: its escaping, the default runner, and
// the launchd branch through a runner that records instead of running.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "cmd/kivd/installer.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::cmd {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::write_file;

// Each row gives one input and its three escaped forms, because the contexts treat different
// characters as special. A percent sign is doubled in both unit forms, but a dollar sign only in
// the exec form, since systemd expands variables in command lines and not in environment
// assignments. The XML form leaves quotes alone, as they are harmless in element text. An input
// that already looks escaped counts as raw text, so "&amp;" becomes "&amp;amp;".
TEST(ServiceEscaping, UnitAndPlistValues) {
  struct Case {
    std::string in, exec, env, xml;
  } cases[] = {
      {"/plain/path", "/plain/path", "/plain/path", "/plain/path"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)", R"(a\b)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say \"hi\")", R"(say "hi")"},
      {"50%", "50%%", "50%%", "50%"},
      {"$HOME", "$$HOME", "$HOME", "$HOME"},
      // One pass: what an escape writes is not escaped again.
      {R"(\"%$)", R"(\\\"%%$$)", R"(\\\"%%$)", R"(\"%$)"},
      {"a&b<c>d'e", "a&b<c>d'e", "a&b<c>d'e", "a&amp;b&lt;c&gt;d'e"},
      {"&amp;", "&amp;", "&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    // The flag chooses whether dollars are doubled: "$HOME" gives "$$HOME" with true and stays
    // "$HOME" with false.
    EXPECT_EQ(unitEsc(c.in, true), c.exec) << c.in;
    EXPECT_EQ(unitEsc(c.in, false), c.env) << c.in;
    EXPECT_EQ(xmlEsc(c.in), c.xml) << c.in;
  }
}

// The middle line goes to standard error, so the expected text holds only if both streams are
// captured together as they are written. The output is kept even when the command fails.
TEST(ServiceRunner, OutputAndErrorsTogetherInOrder) {
  RunOut r = execRun("sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_TRUE(execRun("sh", {"-c", "true"}).status);
  // A program that cannot be found comes back as a failed status, like a non-zero exit.
  EXPECT_FALSE(execRun("kiv-no-such-program", {}).status);
}

// A service in a temporary home whose outside programs are answered by the
// test, every call recorded.
class Launchd : public ::testing::Test {
 protected:
  // Fills the service with fixed values, so that paths and launchctl calls can be predicted, and
  // replaces its runner with a fake. The fake reads the fixture's fields at call time, so a test
  // can change them between two installs.
  void SetUp() override {
    out = open_memstream(&buf, &len);
    svc.out = out;
    svc.home = tmp.str();
    svc.exe = "/opt/kiv/bin/kivd";
    svc.shell = "/bin/zsh";
    svc.user = "ann";
    svc.addr = "127.0.0.1:47600";
    svc.data = tmp.str() + "/data";
    // The ampersand, angle brackets and space make the plist test prove that paths are escaped.
    svc.notes = tmp.str() + "/R&D <notes>";
    svc.run = [this](const std::string& name, const std::vector<std::string>& args) {
      std::string call = name;
      for (auto& a : args) call += " " + a;
      calls.push_back(call);
      RunOut r;
      // A failing print stands for a service that launchd does not know. A successful bootstrap
      // does not set the flag, so the test sets it itself.
      if (args[0] == "print" && !loaded) r.status = base::fail_plain("exit status 113");
      if (args[0] == "print" && loaded) r.output = "state = running\n";
      if (args[0] == "bootstrap" && bootstrapFails) {
        r.output = *bootstrapFails;
        r.status = base::fail_plain("exit status 5");
      }
      return r;
    };
  }
  // The stream must be closed before its buffer is freed, because closing may still write to the
  // buffer.
  void TearDown() override {
    std::fclose(out);
    std::free(buf);
  }
  // Returns what was printed since the last call. The flush comes first because buf and len are
  // valid only after it; the rewind makes the next output start at the front again.
  std::string printed() {
    std::fflush(out);
    std::string s(buf, len);
    std::fseek(out, 0, SEEK_SET);
    len = 0;
    return s;
  }
  std::string path() const { return svc.plistPath(); }

  kiv::testing::TempDir tmp{"kiv-launchd"};
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = nullptr;
  service svc;
  std::vector<std::string> calls;
  bool loaded = false;
  // Unset means bootstrap succeeds; an empty string is still a failure, one without output.
  std::optional<std::string> bootstrapFails;  // what a failing bootstrap writes
};

TEST_F(Launchd, PlistText) {
  svc.ocr = "/opt/kiv/ocr";
  const std::string d = tmp.str();
  EXPECT_EQ(svc.plist(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key><string>dev.kiv.daemon</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array><string>/opt/kiv/bin/kivd</string><string>--addr</string><string>127.0.0.1:47600</string>"
            "<string>--data-dir</string><string>" + d + "/data</string><string>--notes-dir</string><string>" + d +
            "/R&amp;D &lt;notes&gt;</string><string>--ocr-helper</string><string>/opt/kiv/ocr</string></array>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict><key>SHELL</key><string>/bin/zsh</string></dict>\n"
            "\t<key>RunAtLoad</key><true/>\n"
            "\t<key>KeepAlive</key><true/>\n"
            "\t<key>StandardOutPath</key><string>" + d + "/data/kivd.log</string>\n"
            "\t<key>StandardErrorPath</key><string>" + d + "/data/kivd.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST_F(Launchd, InstallLoadsOnceAndLeavesARunningServiceAlone) {
  // launchd's domain for the user's graphical session. The print call adds the label to it, while
  // bootstrap takes the domain and the plist's path separately.
  const std::string dom = "gui/" + std::to_string(getuid());
  const std::string print = "launchctl print " + dom + "/dev.kiv.daemon";
  const std::string boot = "launchctl bootstrap " + dom + " " + path();

  // Not there: written and bootstrapped.
  ASSERT_TRUE(svc.install("darwin"));
  EXPECT_EQ(printed(), "installed and loaded " + path() + "\n");
  // The order matters: the print call tells install whether a bootstrap is needed.
  EXPECT_EQ(calls, (std::vector<std::string>{print, boot}));
  EXPECT_EQ(read_file(path()), svc.plist());
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(fs::path(path()).parent_path()).permissions() & fs::perms::all, fs::perms(0755));
  // The data folder is for its owner alone, since the daemon's token is kept there.
  EXPECT_EQ(fs::status(svc.data).permissions() & fs::perms::all, fs::perms(0700));

  // Loaded with the same text: nothing to do.
  loaded = true;
  // The recorded calls pile up until cleared, unlike the printed text, which is consumed on
  // reading.
  calls.clear();
  ASSERT_TRUE(svc.install("darwin"));
  EXPECT_EQ(printed(), "already installed and loaded " + path() + "\n");
  EXPECT_EQ(calls, (std::vector<std::string>{print}));

  // Loaded, and the flags changed: the file is rewritten, the service left.
  svc.notes = tmp.str() + "/other";
  calls.clear();
  ASSERT_TRUE(svc.install("darwin"));
  // launchd keeps the definition it loaded, so a rewritten file takes effect only after a bootout
  // and a new bootstrap. Install prints those commands instead of running them, because they would
  // interrupt sessions.
  EXPECT_EQ(printed(), "installed " + path() +
                           "\nthe service changed while kivd was running; apply it with: launchctl bootout " + dom +
                           " " + path() + " && launchctl bootstrap " + dom + " " + path() +
                           " (running sessions are interrupted)\n");
  EXPECT_EQ(calls, (std::vector<std::string>{print}));
  EXPECT_EQ(read_file(path()), svc.plist());

  // There but not loaded: the same file is bootstrapped again.
  loaded = false;
  calls.clear();
  ASSERT_TRUE(svc.install("darwin"));
  EXPECT_EQ(printed(), "installed and loaded " + path() + "\n");
  // Unchanged text alone does not end the install early; the service must also be loaded.
  EXPECT_EQ(calls, (std::vector<std::string>{print, boot}));

  // A failed bootstrap is the command's failure, with launchctl's words.
  bootstrapFails = "Bootstrap failed: 5: Input/output error\n";
  // The service still counts as not loaded, so this install gets as far as the bootstrap.
  auto bad = svc.install("darwin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error\n");
  EXPECT_EQ(printed(), "");
  // One that writes nothing ends with how it ended.
  for (std::string said : {"", "\n"}) {
    // A lone line end counts as no output, so the message has no trailing colon or blank line.
    bootstrapFails = said;
    bad = svc.install("darwin");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "launchctl bootstrap: exit status 5");
  }
}

TEST_F(Launchd, UninstallAlwaysReportsRemoval) {
  const std::string bootout = "launchctl bootout gui/" + std::to_string(getuid()) + " " + path();
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    // The content is arbitrary, as removal does not depend on it.
    if (present) write_file(path(), "x");
    calls.clear();
    ASSERT_TRUE(svc.uninstall("darwin"));
    EXPECT_EQ(printed(), "unloaded and removed " + path() + "\n");
    // The bootout is issued in both rounds, with no print before it, so a missing plist does not
    // stop the unloading.
    EXPECT_EQ(calls, std::vector<std::string>{bootout});
    EXPECT_FALSE(fs::exists(path()));
  }
}

}  // namespace
}  // namespace kiv::cmd
