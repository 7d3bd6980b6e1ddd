// The per-user service: a systemd user unit on Linux, a launchd agent on
// macOS. `kivd install`, `uninstall` and `status` run through here.
//
// Definition files are written in place (a service manager reads them only
// when told to). Outside programs (systemctl, loginctl, launchctl) run
// through one replaceable runner without a time limit; their output is read
// only where a decision depends on it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/client.h"

namespace kiv::cmd {

// What an outside program left: standard output and standard error together,
// in the order written, and why it failed (it could not start, or ended with
// a status other than 0).
struct RunOut {
  std::string output;
  base::Status status;
};
// Runs a program found on PATH with its arguments, no shell.
using runner = std::function<RunOut(const std::string& name, const std::vector<std::string>& args)>;
RunOut execRun(const std::string& name, const std::vector<std::string>& args);

inline constexpr std::string_view kLaunchdLabel = "dev.kiv.daemon";
inline constexpr std::string_view kUnitName = "kivd";

struct service {
  runner run = execRun;
  std::FILE* out = stdout;
  std::string home;   // the user's home folder
  // Where systemd looks for user units: XDG_CONFIG_HOME when it is an
  // absolute path, else ~/.config.
  std::string config;
  std::string exe;    // the running executable, links resolved
  std::string shell;  // SHELL, else /bin/sh
  std::string user;   // the login name, else USER
  std::string addr;
  std::string data;   // absolute
  std::string notes;  // absolute
  std::string ocr;    // absolute, or empty

  // The daemon's command line as the service runs it.
  std::vector<std::string> args() const;
  std::string plistPath() const;
  std::string unitPath() const;
  // "gui/<uid>".
  std::string domain() const;

  // os "darwin" selects launchd, any other name systemd.
  base::Status install(std::string_view os);
  base::Status uninstall(std::string_view os);
  base::Status status(std::string_view os, const mcp::Client& client);

  base::Status installLaunchd();
  base::Status uninstallLaunchd();
  base::Status installSystemd();
  base::Status uninstallSystemd();
  std::string plist() const;
  std::string unit() const;
  // systemctl --user args…; a failure carries the trimmed output.
  RunOut systemctl(const std::vector<std::string>& args);
  bool active();
};

// The configuration folder the XDG rules give: xdg when it is an absolute
// path (an empty or relative value is ignored), else home + "/.config".
std::string configHome(std::string_view home, const char* xdg);

base::Result<service> newService(std::string_view addr, std::string_view data, std::string_view notes,
                                 std::string_view ocr);

// &, < and > as XML entities; everything else as it stands.
std::string xmlEsc(std::string_view s);
// A value for a unit file's double quotes: \, " and % escaped; with dollars,
// $ doubled as well (ExecStart expands $ but Environment does not).
std::string unitEsc(std::string_view s, bool dollars);

}  // namespace kiv::cmd
