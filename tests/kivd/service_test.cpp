// kivd install, uninstall and status as a systemd user unit, from the
// outside: the built kivd with fake systemctl and loginctl first on its PATH
// (this machine has no user service manager), each recording its calls and
// answering as the case asks.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

// Checks what install, uninstall and status write, print and call. SetUp() creates two shell
// scripts that append their command lines to one shared log and pick their answers from FAKE_
// variables, which a test hands to kivd() for a single run. calls() empties the log as it reads
// it, so a comparison covers the commands since the last reading, in order. The sandbox lives as
// long as the test: a later run meets the unit and folders an earlier one left, unless the test
// removes them.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = sb.root / "fake";
    log = sb.root / "calls.log";
    // The script branches on $2 because $1 is --user. With nothing set, is-active prints
    // "inactive" and exits 3, while the other verbs succeed. FAKE_RELOAD_FAIL makes daemon-reload
    // exit 1 and print the value on stdout, or nothing when it is "mute"; FAKE_ENABLE_FAIL is
    // printed on stderr.
    write_script(fake / "systemctl",
                 "#!/bin/sh\n"
                 "echo \"systemctl $*\" >> " + log.string() + "\n"
                 "case \"$2\" in\n"
                 "  is-active) echo \"${FAKE_ACTIVE:-inactive}\"; [ \"$FAKE_ACTIVE\" = active ] || exit 3 ;;\n"
                 "  daemon-reload) [ -z \"$FAKE_RELOAD_FAIL\" ] || { [ \"$FAKE_RELOAD_FAIL\" = mute ] || echo \"$FAKE_RELOAD_FAIL\"; exit 1; } ;;\n"
                 "  enable) [ -z \"$FAKE_ENABLE_FAIL\" ] || { echo \"$FAKE_ENABLE_FAIL\" >&2; exit 1; } ;;\n"
                 "esac\n");
    // Linger is "no" unless set; "fail" exits 1 without printing an answer.
    write_script(fake / "loginctl",
                 "#!/bin/sh\n"
                 "echo \"loginctl $*\" >> " + log.string() + "\n"
                 "[ \"$FAKE_LINGER\" = fail ] && exit 1\n"
                 "echo \"${FAKE_LINGER:-no}\"\n");
    char real[PATH_MAX];
    // The unit and the status output are compared with the resolved path, so a symlink in KIVD_BIN
    // must be followed here too.
    ASSERT_NE(realpath(KIVD_BIN, real), nullptr);
    exe = real;
    unit = sb.home / ".config" / "systemd" / "user" / "kivd.service";
  }

  // kivd with the sandbox's folders and the fakes, plus the given settings.
  Ran kivd(std::vector<std::string> args, std::vector<std::string> settings = {}) {
    std::vector<std::string> env = sb.env();
    env.push_back("PATH=" + fake.string() + ":/usr/bin:/bin");
    env.insert(env.end(), settings.begin(), settings.end());
    return run_with_env(KIVD_BIN, std::move(args), env, sb.home.string());
  }
  std::vector<std::string> dirs(const fs::path& notes) const {
    return {"-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", notes.string()};
  }
  // Returns the commands logged since the last call and removes the log. When nothing has run
  // since then, the result is empty, which tests use to show that no command was called.
  std::string calls() {
    std::string c = read_file(log);
    fs::remove(log);
    return c;
  }
  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected one
    // of those fails the comparison.
    return st.st_mode & 07777;
  }

  Sandbox sb;
  // unit is the default place, used when XDG_CONFIG_HOME gives no usable folder.
  fs::path fake, log, unit;
  std::string exe;
};

TEST_F(Service, InstallWritesTheUnitEnablesItAndGivesAdvice) {
  // A notes folder with every character the unit's quoting must carry.
  const fs::path notes = sb.root / "my $notes 100% \"q\" b\\s";
  Ran r = kivd({"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", notes.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string root = sb.root.string();
  // systemd expands $ and % in ExecStart, so both are doubled, while quotes and backslashes get a
  // backslash. The folder name my $notes 100% "q" b\s is thus written as my $$notes 100%% \"q\"
  // b\\s, and the surrounding quotes hold its spaces together. Flags given with one dash are
  // written with two.
  EXPECT_EQ(read_file(unit), "[Unit]\n"
                             "Description=KIV daemon\n"
                             "\n"
                             "[Service]\n"
                             "ExecStart=\"" + exe + "\" \"--addr\" \"" + sb.addr + "\" \"--data-dir\" \"" +
                                 sb.data.string() + "\" \"--notes-dir\" \"" + root +
                                 "/my $$notes 100%% \\\"q\\\" b\\\\s\"\n"
                             "Environment=\"SHELL=" + root + "/shell.sh\"\n"
                             "Restart=on-failure\n"
                             "\n"
                             "[Install]\n"
                             "WantedBy=default.target\n");
  EXPECT_EQ(mode(unit), 0644u);
  EXPECT_EQ(mode(unit.parent_path()), 0755u);
  EXPECT_EQ(mode(sb.data), 0700u);
  // The order matters. is-active has to be asked before enable --now starts the unit, or a fresh
  // install would look like a running one, and the reload comes before enable so that systemd
  // knows the new file. The expected text names root, so kivd must see root as its user.
  EXPECT_EQ(calls(), "systemctl --user is-active kivd\n"
                     "systemctl --user daemon-reload\n"
                     "systemctl --user enable --now kivd\n"
                     "loginctl show-user root --property=Linger --value\n");
  EXPECT_EQ(r.out, "installed and enabled " + unit.string() + "\n"
                   "linger is off, so kivd stops when root logs out. Enable it once with:\n"
                   "  sudo loginctl enable-linger root\n");

  // The unit as systemd itself reads it: quoting intact, the program there.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    // The skip stands after the other checks, so they count even where systemd-analyze is absent.
    GTEST_SKIP() << "systemd-analyze is not installed, so the unit is not checked by systemd";
  }
  Ran v = run_with_env("/usr/bin/systemd-analyze", {"verify", "--man=no", unit.string()}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(v.code, 0) << v.out << v.err;
}

TEST_F(Service, ReinstallAdvisesARestartOnlyWhenARunningUnitChanged) {
  // The baseline that the cases below are compared with.
  ASSERT_EQ(kivd({"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()}).code,
            0);
  calls();
  // The cases run in order, each against the unit the one before left. The first repeats the
  // baseline, so nothing changed; the second moves the notes folder under a running unit and gets
  // the advice. The third changes the unit again, but it is stopped, so no restart is advised; the
  // failing loginctl is treated as linger being off.
  struct Case {
    const char* name;
    std::string notes, ocr;
    std::vector<std::string> settings;
    std::string out;
  } cases[] = {
      {"same flags, running", sb.notes.string(), "", {"FAKE_ACTIVE=active", "FAKE_LINGER=yes"},
       "installed and enabled " + unit.string() + "\n"},
      {"changed, running", (sb.root / "other").string(), "", {"FAKE_ACTIVE=active", "FAKE_LINGER=yes"},
       "installed and enabled " + unit.string() + "\n"
       "the unit changed while kivd was running; apply it with: systemctl --user restart kivd "
       "(running sessions are interrupted)\n"},
      {"changed, stopped; linger unknown", sb.notes.string(), "./x/../ocr", {"FAKE_LINGER=fail"},
       "installed and enabled " + unit.string() + "\n"
       "linger is off, so kivd stops when root logs out. Enable it once with:\n"
       "  sudo loginctl enable-linger root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", c.notes};
    // A relative helper is resolved against the working folder, which kivd() sets to sb.home:
    // ./x/../ocr ends up as ocr directly below it.
    if (!c.ocr.empty()) args.insert(args.end(), {"-ocr-helper", c.ocr});
    Ran r = kivd(args, c.settings);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // A relative OCR helper is written in its absolute, cleaned form.
  EXPECT_NE(read_file(unit).find("\"--ocr-helper\" \"" + sb.home.string() + "/ocr\"\n"), std::string::npos)
      << read_file(unit);
}

TEST_F(Service, FailuresAndRefusals) {
  // A failing reload ends the command with systemctl's words.
  Ran r = kivd({"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()},
               {"FAKE_RELOAD_FAIL=Failed to connect to bus: No medium found"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("systemctl --user daemon-reload: exit status 1: Failed to connect to bus: No medium found"),
            std::string::npos)
      << r.err;
  // No success line may appear once the reload has failed.
  EXPECT_EQ(r.out, "");
  // The command stops at the failed reload: neither enable nor loginctl is called.
  EXPECT_EQ(calls(), "systemctl --user is-active kivd\nsystemctl --user daemon-reload\n");
  // Clears what the failed install wrote. The refusal cases below check that these folders do not
  // exist, which would fail on leftovers.
  fs::remove_all(sb.root / "home" / ".config");
  fs::remove_all(sb.data);

  // A reload that fails without a word ends the line with how it ended.
  r = kivd({"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()},
           {"FAKE_RELOAD_FAIL=mute"});
  EXPECT_EQ(r.code, 1);
  // The line break right after the status shows that no empty ": " is appended when systemctl
  // printed nothing.
  EXPECT_NE(r.err.find("systemctl --user daemon-reload: exit status 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), "systemctl --user is-active kivd\nsystemctl --user daemon-reload\n");
  fs::remove_all(sb.root / "home" / ".config");
  fs::remove_all(sb.data);

  // A line break in a value would add directives to the unit: refused
  // before anything is written or called.
  for (auto [flag, value, what] : {std::tuple<std::string, std::string, std::string>{
                                       "-notes-dir", sb.notes.string() + "\nExecStartPre=/bin/evil", "notes directory"},
                                   {"-ocr-helper", "/opt/ocr\r", "OCR helper"},
                                   {"-addr", "127.0.0.1:1\n", "listen address"}}) {
    SCOPED_TRACE(what);
    // In the first case -notes-dir is given twice, and the refusal of the second value shows that
    // the last one counts.
    std::vector<std::string> args = {"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir",
                                     sb.notes.string(), flag, value};
    r = kivd(args);
    EXPECT_EQ(r.code, 1);
    // The text is matched up to the opening quote and again after the value, so the test does not
    // fix how the line break itself is printed.
    EXPECT_NE(r.err.find("cannot install: the " + what + " \""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("holds a line break or NUL"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(sb.home / ".config"));
    EXPECT_FALSE(fs::exists(sb.data));
    EXPECT_EQ(calls(), "");
  }

  // A unit folder that cannot be made: status 1 and no systemctl.
  write_file(sb.home / ".config" / "systemd", "a file in the way");
  r = kivd({"install", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()});
  EXPECT_EQ(r.code, 1);
  // Not even is-active was asked, so the folder is made before the first systemctl call.
  EXPECT_EQ(calls(), "");
}

// systemd reads user units below XDG_CONFIG_HOME when that is an absolute
// path: a unit written anywhere else would never be started. Install,
// status and uninstall must all use the one place.
TEST_F(Service, UnitFollowsXdgConfigHome) {
  const fs::path xdg = sb.root / "xdg config";
  struct Case {
    std::string setting;
    fs::path unit;
  } cases[] = {
      {"XDG_CONFIG_HOME=" + xdg.string(), xdg / "systemd" / "user" / "kivd.service"},
      {"XDG_CONFIG_HOME=", unit},                // empty: ignored
      {"XDG_CONFIG_HOME=relative/cfg", unit},    // relative: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Ran r = kivd({"install"}, {c.setting});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(c.unit));
    // For the absolute setting the default place must stay empty; for the other two it is the
    // expected place itself.
    EXPECT_EQ(fs::exists(unit), c.unit == unit);
    // A relative setting resolved against the working folder would have created this.
    EXPECT_FALSE(fs::exists(sb.home / "relative"));
    r = kivd({"status"}, {c.setting});
    // No daemon runs in this test, so status cannot succeed as a whole; its first line is enough
    // to show which unit it looked for.
    EXPECT_TRUE(r.out.starts_with("service:   installed (" + c.unit.string() + ")")) << r.out;
    r = kivd({"uninstall"}, {c.setting});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "disabled, stopped and removed " + c.unit.string() + "\n");
    // Also a precondition of the next round: the second and third cases share one path, and a
    // leftover unit would hide a failed install.
    EXPECT_FALSE(fs::exists(c.unit));
    calls();
  }
}

TEST_F(Service, Uninstall) {
  Ran r = kivd({"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Uninstalling what is not there counts as success and leaves systemctl alone.
  EXPECT_EQ(r.out, "not installed: " + unit.string() + " does not exist\n");
  EXPECT_EQ(calls(), "");

  ASSERT_EQ(kivd({"install"}).code, 0);
  calls();
  r = kivd({"uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "disabled, stopped and removed " + unit.string() + "\n");
  // The unit is stopped and disabled first; the reload afterwards makes systemd forget the removed
  // file.
  EXPECT_EQ(calls(), "systemctl --user disable --now kivd\nsystemctl --user daemon-reload\n");
  EXPECT_FALSE(fs::exists(unit));
}

TEST_F(Service, Status) {
  Ran ver = kivd({"-version"});
  // Cuts the five characters before the version and the line break after it: of an output of 9
  // characters, the 3 from index 5 remain.
  const std::string version = ver.out.substr(5, ver.out.size() - 6);

  // The daemon down: both blocks all the same, then the failure.
  Ran r = kivd({"status", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()});
  EXPECT_EQ(r.code, 1);
  const std::string head = "service:   not installed (" + unit.string() + "), not running\n"
                           "binary:    " + exe + " " + version + "\n";
  // The text after "not reachable" is left open, so the output is compared from both ends around
  // it.
  ASSERT_TRUE(r.out.starts_with(head + "daemon:    daemon not reachable")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\naddr:      " + sb.addr + "\ndata dir:  " + sb.data.string() +
                              "\nnotes dir: " + sb.notes.string() + "\n"))
      << r.out;
  EXPECT_NE(r.err.find("daemon not reachable"), std::string::npos) << r.err;

  // Installed, active and answering.
  ASSERT_EQ(kivd({"install"}).code, 0);
  // install only reached the fake systemctl, which starts nothing, so the daemon is started by the
  // test itself.
  Daemon d(sb, sb.dirs());
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  // The host name differs between machines, so the expected one is taken from the daemon's own
  // answer.
  auto health = base::parse_json(http(sb.addr, "GET", "/v1/health", token_of(sb)).body);
  ASSERT_TRUE(health);
  r = kivd({"status", "-addr", sb.addr, "-data-dir", sb.data.string(), "-notes-dir", sb.notes.string()},
           {"FAKE_ACTIVE=active"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "service:   installed (" + unit.string() + "), running\n"
                   "binary:    " + exe + " " + version + "\n"
                   "daemon:    " + version + " on " + (*health)["host"].get<std::string>() + " (linux)\n"
                   "addr:      " + sb.addr + "\n"
                   "data dir:  " + sb.data.string() + "\n"
                   "notes dir: " + sb.notes.string() + "\n");
}

}  // namespace
}  // namespace kiv::testing
