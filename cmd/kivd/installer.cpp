/*
 * Installs, removes and reports on the daemon as a per-user service. newService gathers the
 * executable, folders, shell and login name into a service, and install, uninstall and status
 * choose launchd for "darwin" and systemd for any other name. Both definitions take the command
 * line from args(), escaped by xmlEsc for the plist and by unitEsc for the unit. Installing
 * compares the new text with the file on disk, and a daemon that is already running is left alone:
 * the user gets the command that applies the change, because a restart interrupts running
 * sessions.
 */
#include "cmd/kivd/installer.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "api/version.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "cmd/kivd/paths.h"

namespace kiv::cmd {
namespace {

// Command output ends in a newline, so it has to pass through here before it is compared with a
// bare word such as "active" or "yes".
std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

// lstat does not follow links, so a definition that is a dangling symbolic link still counts as
// present, and unlink then removes the link itself.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The file's content; empty when it is missing or cannot be read (a
// definition that cannot be read counts as different).
std::string readOrEmpty(const std::string& path) {
  auto r = base::read_file(path);
  return r ? *r : std::string();
}

// Written in place, created 0644.
base::Status writeInPlace(const std::string& path, std::string_view text) {
  // The mode applies only when the file is created; an existing definition keeps its permissions
  // and loses its old content at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(base::sys_error("open " + path, errno));
  int err = base::write_all(fd, text);
  // close can report a delayed write error. It counts only when the write itself succeeded, so the
  // first failure is the one told.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(base::sys_error("write " + path, err));
  return {};
}

// A file that is already gone counts as removed, so an uninstall can be repeated.
base::Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(base::sys_error("remove " + path, errno));
  return {};
}

// The path must contain a slash; without one, rfind gives npos and the whole path comes back.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

void print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

// A program that could not start leaves the output empty, while one that ran and failed keeps its
// output beside the error. Callers can therefore quote what it printed.
RunOut execRun(const std::string& name, const std::vector<std::string>& args) {
  base::RunSpec spec;
  spec.argv = {name};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  spec.merge_stderr = true;  // one stream, in the order written
  RunOut r;
  auto res = base::run(spec);
  if (!res) {
    r.status = std::unexpected(res.error());
    return r;
  }
  r.output = std::move(res->out);
  if (!res->ok()) r.status = base::fail_plain(base::exit_text(*res));
  return r;
}

// Quotes stay as they are, so the result fits element text, where plist() puts it, but not an
// attribute value.
std::string xmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// With dollars set, a$b%c becomes a$$b%%c; without it, a$b%%c. The input is read once, character
// by character, so added escapes are not escaped again.
std::string unitEsc(std::string_view s, bool dollars) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$':
        out += dollars ? "$$" : "$";
        break;
      default: out += c;
    }
  }
  return out;
}

// Call this in the user's own session, as HOME, SHELL, XDG_CONFIG_HOME and the current folder all
// shape the result. addr, data and notes are stored as given, so the caller must already have made
// the two folders absolute.
base::Result<service> newService(std::string_view addr, std::string_view data, std::string_view notes,
                                 std::string_view ocr) {
  service s;
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  s.exe = *exe;
  // A service manager starts the daemon in another folder, so a relative helper path is fixed
  // against the current one now. A leading ~ is not expanded here.
  if (!ocr.empty()) {
    std::string o(ocr);
    if (!o.starts_with('/')) {
      char buf[PATH_MAX];
      if (!::getcwd(buf, sizeof buf)) return std::unexpected(base::sys_error("getwd", errno));
      o = std::string(buf) + "/" + o;
    }
    s.ocr = base::clean_path(o);
  }
  auto home = expand_home("~");
  if (!home) return std::unexpected(home.error());
  s.home = *home;
  s.config = configHome(s.home, std::getenv("XDG_CONFIG_HOME"));
  const char* sh = std::getenv("SHELL");
  s.shell = sh && *sh ? sh : "/bin/sh";
  struct passwd pw{}, *res = nullptr;
  // pw_name points into this buffer, so the name is copied into s.user before the function
  // returns.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    s.user = res->pw_name;
  else if (const char* u = std::getenv("USER"))
    s.user = u;
  s.addr = addr;
  s.data = data;
  s.notes = notes;
  return s;
}

// Each flag and its value are separate elements, which plist() and unit() quote one by one; a
// folder name with spaces stays one argument.
std::vector<std::string> service::args() const {
  std::vector<std::string> a = {exe, "--addr", addr, "--data-dir", data, "--notes-dir", notes};
  if (!ocr.empty()) {
    a.push_back("--ocr-helper");
    a.push_back(ocr);
  }
  return a;
}

std::string service::plistPath() const { return home + "/Library/LaunchAgents/dev.kiv.daemon.plist"; }
std::string configHome(std::string_view home, const char* xdg) {
  if (xdg && xdg[0] == '/') return xdg;
  return std::string(home) + "/.config";
}

std::string service::unitPath() const {
  return (config.empty() ? home + "/.config" : config) + "/systemd/user/kivd.service";
}
std::string service::domain() const { return "gui/" + std::to_string(::getuid()); }

// The checks come before anything is created, so a refused value leaves no folder or unit behind.
base::Status service::install(std::string_view os) {
  if (os != "darwin") {
    // A unit file is read line by line: a line break in a value would end
    // the directive there and could add directives of its own.
    struct Value {
      const char* name;
      const std::string& v;
    } values[] = {{"executable", exe}, {"data directory", data}, {"notes directory", notes},
                  {"OCR helper", ocr}, {"listen address", addr}, {"SHELL", shell}};
    // The explicit length 3 keeps the NUL in the search set; as a plain C string the set would end
    // before it.
    for (const auto& v : values)
      if (v.v.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        return base::fail_plain(
            fmt::format("cannot install: the {} {} holds a line break or NUL", v.name, base::quote(v.v)));
  }
  // The folder has to exist before the service starts, as the plist sends the daemon's output to
  // kivd.log inside it.
  if (auto st = base::make_dirs(data, 0700); !st) return st;
  return os == "darwin" ? installLaunchd() : installSystemd();
}

base::Status service::uninstall(std::string_view os) {
  return os == "darwin" ? uninstallLaunchd() : uninstallSystemd();
}

std::string service::plist() const {
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += "\t<key>Label</key><string>" + std::string(kLaunchdLabel) + "</string>\n";
  t += "\t<key>ProgramArguments</key>\n";
  t += "\t<array>";
  for (const auto& a : args()) t += "<string>" + xmlEsc(a) + "</string>";
  t += "</array>\n";
  t += "\t<key>EnvironmentVariables</key>\n";
  t += "\t<dict><key>SHELL</key><string>" + xmlEsc(shell) + "</string></dict>\n";
  t += "\t<key>RunAtLoad</key><true/>\n";
  // launchd restarts the daemon after any exit, whereas the systemd unit's on-failure leaves it
  // stopped after a clean one.
  t += "\t<key>KeepAlive</key><true/>\n";
  const std::string log = xmlEsc(data + "/kivd.log");
  t += "\t<key>StandardOutPath</key><string>" + log + "</string>\n";
  t += "\t<key>StandardErrorPath</key><string>" + log + "</string>\n";
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

std::string service::unit() const {
  std::string exec;
  for (const auto& a : args()) {
    if (!exec.empty()) exec += ' ';
    // Quotes keep spaces inside one argument: a folder /a b is written as "/a b".
    exec += "\"" + unitEsc(a, true) + "\"";
  }
  return "[Unit]\n"
         "Description=KIV daemon\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "Environment=\"SHELL=" + unitEsc(shell, false) + "\"\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// There are three outcomes: loaded with the same text does nothing, not loaded writes the file and
// bootstraps it, and loaded with different text only writes the file and prints the commands to
// apply it.
base::Status service::installLaunchd() {
  const std::string path = plistPath();
  if (auto st = base::make_dirs(parentOf(path), 0755); !st) return st;
  const std::string text = plist();
  const std::string old = readOrEmpty(path);
  const std::string target = domain() + "/" + std::string(kLaunchdLabel);
  // launchctl print fails for a service the domain does not know, so its exit status alone tells
  // whether the agent is loaded.
  const bool loaded = bool(run("launchctl", {"print", target}).status);
  if (loaded && old == text) {
    print(out, fmt::format("already installed and loaded {}\n", path));
    return {};
  }
  if (auto st = writeInPlace(path, text); !st) return st;
  if (!loaded) {
    RunOut r = run("launchctl", {"bootstrap", domain(), path});
    if (!r.status)
      return base::fail_plain(base::with_output("launchctl bootstrap: " + r.status.error().message(), r.output));
    print(out, fmt::format("installed and loaded {}\n", path));
    return {};
  }
  print(out, fmt::format("installed {}\nthe service changed while kivd was running; apply it with: "
                         "launchctl bootout {} {} && launchctl bootstrap {} {} (running sessions are interrupted)\n",
                         path, domain(), path, domain(), path));
  return {};
}

base::Status service::uninstallLaunchd() {
  const std::string path = plistPath();
  // bootout fails when the agent is not loaded, which must not keep the file from being removed.
  std::ignore = run("launchctl", {"bootout", domain(), path});
  if (auto st = removeIfThere(path); !st) return st;
  print(out, fmt::format("unloaded and removed {}\n", path));
  return {};
}

RunOut service::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--user"};
  full.insert(full.end(), args.begin(), args.end());
  RunOut r = run("systemctl", full);
  if (!r.status)
    r.status = base::fail_plain(base::with_output(
        fmt::format("systemctl --user {}: {}", joined(args), r.status.error().message()), trimmed(r.output)));
  return r;
}

// is-active exits with a non-zero status for a stopped unit, so the printed word decides and the
// status is ignored. Going through systemctl() would only build an error nobody reads.
bool service::active() { return trimmed(run("systemctl", {"--user", "is-active", std::string(kUnitName)}).output) == "active"; }

base::Status service::installSystemd() {
  const std::string path = unitPath();
  const std::string text = unit();
  if (auto st = base::make_dirs(parentOf(path), 0755); !st) return st;
  auto old = base::read_file(path);
  const bool changed = !old || *old != text;
  if (changed) {
    if (auto st = writeInPlace(path, text); !st) return st;
  }
  // This must be asked before enable --now, which starts the unit and would make the answer yes
  // every time.
  const bool wasActive = active();
  // daemon-reload comes first so that enable works from the file just written. Both calls run even
  // when the text is unchanged, which brings back a unit that was disabled or stopped.
  for (std::vector<std::string> call : {std::vector<std::string>{"daemon-reload"}, {"enable", "--now", std::string(kUnitName)}}) {
    if (auto r = systemctl(call); !r.status) return r.status;
  }
  print(out, fmt::format("installed and enabled {}\n", path));
  if (changed && wasActive)
    print(out, "the unit changed while kivd was running; apply it with: systemctl --user restart kivd "
               "(running sessions are interrupted)\n");
  // Without linger, systemd ends the user's services at logout. A failed query counts as off, so
  // the hint is printed rather than left out.
  RunOut linger = run("loginctl", {"show-user", user, "--property=Linger", "--value"});
  if (!linger.status || trimmed(linger.output) != "yes")
    print(out, fmt::format("linger is off, so kivd stops when {} logs out. Enable it once with:\n"
                           "  sudo loginctl enable-linger {}\n",
                           user, user));
  return {};
}

base::Status service::uninstallSystemd() {
  const std::string path = unitPath();
  if (!exists(path)) {
    print(out, fmt::format("not installed: {} does not exist\n", path));
    return {};
  }
  // The unit is disabled while its file still exists, since systemd reads the [Install] section to
  // find the links to remove. A failure here does not stop the removal.
  std::ignore = systemctl({"disable", "--now", std::string(kUnitName)});
  if (auto st = removeIfThere(path); !st) return st;
  // Reloading after the file is gone makes systemd drop the definition it had loaded.
  if (auto r = systemctl({"daemon-reload"}); !r.status) return r.status;
  print(out, fmt::format("disabled, stopped and removed {}\n", path));
  return {};
}

// Asks the service manager first and then the daemon itself, as a daemon started by hand can
// answer while no service is installed. An unreachable daemon still gets a full printout before
// the error is returned.
base::Status service::status(std::string_view os, const mcp::Client& client) {
  std::string path;
  bool running = false;
  if (os == "darwin") {
    path = plistPath();
    RunOut r = run("launchctl", {"print", domain() + "/" + std::string(kLaunchdLabel)});
    // A loaded agent may have no live process, so a successful print is not enough and the state
    // line is searched for.
    running = r.status && r.output.find("state = running") != std::string::npos;
  } else {
    path = unitPath();
    running = active();
  }
  print(out, fmt::format("service:   {} ({}), {}\nbinary:    {} {}\n", exists(path) ? "installed" : "not installed",
                         path, running ? "running" : "not running", exe, api::Version));
  base::json health;
  auto st = client.Do("GET", "/v1/health", nullptr, &health);
  // A missing or non-string field prints as empty text instead of throwing.
  auto text = [&](const char* key) {
    auto it = health.find(key);
    return it != health.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // With no reply, the address and folders shown are this command's own settings; otherwise the
  // folders are those the daemon reports.
  if (!st) {
    print(out, fmt::format("daemon:    {}\naddr:      {}\ndata dir:  {}\nnotes dir: {}\n", st.error().message(), addr,
                           data, notes));
    return base::fail_plain("daemon not reachable");
  }
  print(out, fmt::format("daemon:    {} on {} ({})\naddr:      {}\ndata dir:  {}\nnotes dir: {}\n", text("version"),
                         text("host"), text("os"), addr, text("data_dir"), text("notes_dir")));
  return {};
}

}  // namespace kiv::cmd
