// Agent teams: the team environment, the emulated tmux commands, teammate
// starts and the end of a team.
#include "session/teams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "session/env.h"
#include "session/session.h"

namespace kiv::session {

using base::Result;
using base::Status;

namespace {

// The letters whose flag takes a value, per emulated command.
struct Command {
  std::string_view word;
  std::string_view valued;
};
constexpr Command kCommands[] = {
    {"display-message", "cdtF"}, {"list-panes", "Fft"},  {"split-window", "ceFlpt"},
    {"select-pane", "PTt"},      {"respawn-pane", "cet"}, {"kill-pane", "t"},
    {"set-option", ""},          {"resize-pane", ""},     {"select-layout", ""},
};

const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

std::string joinWithSpaces(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The value of a flag when given and not empty, else the fallback.
std::string flagOr(const TmuxArgs& ta, char letter, std::string_view fallback) {
  auto it = ta.flags.find(letter);
  if (it == ta.flags.end() || it->second.empty()) return std::string(fallback);
  return it->second;
}

std::string teamsBin(const std::string& dataDir) { return base::clean_path(dataDir + "/teams-bin"); }

// The team's tmux: kivd-tmux beside the daemon's program when it is there
// and can run (it starts faster than the daemon's program), else the
// daemon's program itself, which acts as tmux under that name.
std::string tmuxProgram(const std::string& kivd) {
  size_t slash = kivd.rfind('/');
  if (slash == std::string::npos) return kivd;
  std::string own = kivd.substr(0, slash + 1) + "kivd-tmux";
  struct stat st{};
  if (::stat(own.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(own.c_str(), X_OK) != 0) return kivd;
  return own;
}

// Points folder/tmux at target unless it already does.
Status linkShim(const std::string& folder, const std::string& target) {
  const std::string link = folder + "/tmux";
  std::string cur(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), cur.data(), cur.size());
  if (n >= 0 && static_cast<size_t>(n) < cur.size() && cur.compare(0, static_cast<size_t>(n), target) == 0 &&
      static_cast<size_t>(n) == target.size())
    return {};
  if (auto st = makeDirs(folder, 0700); !st) return st;
  ::unlink(link.c_str());  // a stale link or a file in its place; absence is fine
  int rc;
  do rc = ::symlink(target.c_str(), link.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(base::sys_error("symlink " + link, errno));
  return {};
}

}  // namespace

TmuxArgs tmuxArgs(const std::vector<std::string>& args, std::string_view valued) {
  TmuxArgs out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() != 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string& value = out.flags[a[1]];
    value.clear();
    if (valued.find(a[1]) != std::string_view::npos && i + 1 < args.size()) value = args[++i];
  }
  out.rest.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return out;
}

std::string tmuxFormat(std::string_view format, std::string_view paneID) {
  static constexpr std::string_view kPane = "#{pane_id}", kWindow = "#{window_id}";
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size();) {
    std::string_view tail = format.substr(i);
    if (tail.starts_with(kPane)) {
      out += paneID;
      i += kPane.size();
    } else if (tail.starts_with(kWindow)) {
      out += kWindowID;
      i += kWindow.size();
    } else {
      out += format[i++];
    }
  }
  return out;
}

Result<Env> Manager::teamEnv(Env env, std::string_view lead, std::string_view pane) {
  const std::string folder = teamsBin(dataDir);
  if (!MCPCommand.empty()) {
    if (auto st = linkShim(folder, tmuxProgram(MCPCommand.front())); !st) return std::unexpected(st.error());
  }
  std::string path = envValue(env, "PATH");
  env.push_back("PATH=" + folder + ":" + path);
  env.push_back("CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS=1");
  env.push_back("TMUX=" + folder + "/sock,0,0");
  env.push_back("TMUX_PANE=" + std::string(pane));
  env.push_back("KIV_TEAM=" + std::string(lead));
  env.push_back("KIV_ADDR=" + Addr);
  env.push_back("KIV_DATA_DIR=" + dataDir);
  return env;
}

void Manager::newTeam(std::string_view lead) {
  auto t = std::make_shared<team>();
  t->panes.push_back(pane{"%0", "", std::string(lead)});
  std::lock_guard lk(tmu);
  teams[std::string(lead)] = std::move(t);
}

void Manager::endTeam(std::string_view id) {
  std::shared_ptr<team> t;
  {
    std::lock_guard lk(tmu);
    auto it = teams.find(id);
    if (it == teams.end()) return;
    t = std::move(it->second);
    teams.erase(it);
  }
  // The panes are no longer reachable by any command; no lock is needed to
  // read them, but respawns in flight may still be writing a session id.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(tmu);
    for (size_t i = 1; i < t->panes.size(); ++i) ids.push_back(t->panes[i].session);
  }
  for (const auto& sid : ids) {
    if (sid.empty()) continue;
    if (auto s = Get(sid)) std::ignore = (*s)->Kill();  // an ended teammate is not running
  }
}

Result<std::string> Manager::Tmux(std::string_view lead, std::string_view callerPane,
                                  const std::vector<std::string>& args) {
  if (args.empty()) return base::fail(ErrBadRequest, "no tmux command");
  const std::string& word = args.front();
  const Command* cmd = findCommand(word);
  TmuxArgs ta = tmuxArgs(std::vector<std::string>(args.begin() + 1, args.end()), cmd ? cmd->valued : "");
  std::string target(callerPane);
  // A session or window name counts as the calling pane.
  if (auto it = ta.flags.find('t'); it != ta.flags.end() && it->second.starts_with('%')) target = it->second;

  auto noTeam = [&]() -> Result<std::string> {
    if (auto s = Get(lead); !s) return std::unexpected(s.error());
    return base::failf(ErrBadRequest, "session {} runs no agent team", lead);
  };

  std::unique_lock lk(tmu);
  auto it = teams.find(lead);
  if (it == teams.end()) {
    lk.unlock();
    return noTeam();
  }
  std::shared_ptr<team> t = it->second;
  auto find = [&](std::string_view id) -> ptrdiff_t {
    for (size_t i = 0; i < t->panes.size(); ++i)
      if (t->panes[i].id == id) return static_cast<ptrdiff_t>(i);
    return -1;
  };

  if (word == "kill-pane" || word == "respawn-pane") {
    // One change of a team's panes at a time: the ops lock comes before tmu.
    lk.unlock();
    std::lock_guard ops(t->panesOps);
    lk.lock();
    if (auto again = teams.find(lead); again == teams.end() || again->second != t) {
      lk.unlock();
      return noTeam();
    }
    ptrdiff_t idx = find(target);
    if (idx <= 0) {
      lk.unlock();
      return base::failf(ErrBadRequest, "can't find pane {} (the lead's pane stays)", target);
    }
    pane p = t->panes[static_cast<size_t>(idx)];
    if (word == "kill-pane") t->panes.erase(t->panes.begin() + idx);
    lk.unlock();
    if (!p.session.empty()) {
      if (auto s = Get(p.session)) std::ignore = (*s)->Kill();
    }
    if (word == "kill-pane") return std::string();
    if (auto st = startTeammate(lead, p.id, p.title, joinWithSpaces(ta.rest)); !st)
      return std::unexpected(st.error());
    return std::string();
  }
  if (word == "list-panes") {
    const std::string format = flagOr(ta, 'F', "#{pane_id}");
    std::string out;
    for (const auto& p : t->panes) out += tmuxFormat(format, p.id) + "\n";
    return out;
  }
  if (word == "select-pane") {
    ptrdiff_t idx = find(target);
    if (auto title = ta.flags.find('T'); title != ta.flags.end() && idx >= 0)
      t->panes[static_cast<size_t>(idx)].title = title->second;
    return std::string();
  }
  if (word == "split-window") {
    pane p{"%" + std::to_string(t->next++), "", ""};
    t->panes.push_back(p);
    lk.unlock();
    if (!ta.flags.contains('P')) return std::string();
    return tmuxFormat(flagOr(ta, 'F', "#{pane_id}"), p.id) + "\n";
  }
  lk.unlock();
  if (word == "display-message") {
    std::string msg = ta.rest.empty() ? std::string("#{pane_id}") : joinWithSpaces(ta.rest);
    return tmuxFormat(msg, target) + "\n";
  }
  if (cmd) return std::string();  // set-option, resize-pane, select-layout
  base::logf("agent team {}: unsupported tmux command {}", lead, base::quote(word));
  return base::failf(ErrBadRequest, "unsupported command: {}", word);
}

Status Manager::startTeammate(std::string_view lead, std::string_view paneID, std::string_view title,
                              std::string command) {
  // A lead's team exists from before its process starts, so a very quick
  // lead can get here while its own Create still holds pmu and has not yet
  // entered it in the table. Waiting for pmu once lets that Create finish.
  { std::lock_guard barrier(pmu); }
  auto ls = Get(lead);
  if (!ls) return std::unexpected(ls.error());
  if (command.empty()) return base::fail(ErrBadRequest, "respawn-pane needs a command");
  Info li = (*ls)->Info();
  CreateReq req;
  req.Profile = li.Profile;
  req.Cwd = li.Cwd;
  req.Title = title.empty() ? std::string("teammate") : std::string(title);
  req.Cols = li.Cols;
  req.Rows = li.Rows;
  req.InWorktree = li.Worktree;
  req.lead = li.ID;
  req.pane = std::string(paneID);
  req.argv = {"/bin/sh", "-c", std::move(command)};
  auto mate = Create(std::move(req));
  if (!mate) return std::unexpected(mate.error());

  std::lock_guard lk(tmu);
  if (auto it = teams.find(lead); it != teams.end()) {
    for (auto& p : it->second->panes) {
      if (p.id == paneID) {
        p.session = mate->ID;
        return {};
      }
    }
  }
  // The lead ended or the pane was killed meanwhile: nothing would ever end
  // this teammate. tmu -> mu -> session lock is the allowed order.
  if (auto s = Get(mate->ID)) std::ignore = (*s)->Kill();
  return {};
}

}  // namespace kiv::session
