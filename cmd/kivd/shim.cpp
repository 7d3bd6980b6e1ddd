#include "cmd/kivd/shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "mcp/client.h"

namespace kiv::cmd {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Sends the command to the daemon that runs the agent team.
int forward(const std::vector<std::string>& args, const std::string& team) {
  mcp::Client client = mcp::NewClient(env_or_empty("KIV_ADDR"), env_or_empty("KIV_DATA_DIR"));
  base::json body = {{"pane", env_or_empty("TMUX_PANE")},
                     {"argv", std::vector<std::string>(args.begin() + 2, args.end())}};
  base::json reply;
  auto st = client.Do("POST", "/v1/sessions/" + team + "/tmux", &body, &reply);
  if (!st) {
    say(fmt::format("tmux: {}\n", st.error().message()));
    return 1;
  }
  auto out = reply.find("stdout");
  if (!reply.is_object() || out == reply.end() || !out->is_string()) {
    say("tmux: the daemon's reply has no stdout text\n");
    return 1;
  }
  const auto& text = out->get_ref<const std::string&>();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Replaces this process by the first real tmux on PATH. Passes over the
// team's own folder and any file that is this very program, so an odd PATH
// can never make the shim start itself again and again.
int exec_real(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (auto& e : base::environ_list()) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name != "TMUX" && name != "TMUX_PANE") env.push_back(e);
  }
  const std::string data_dir = env_or_empty("KIV_DATA_DIR");
  const std::string own_bin = data_dir.empty() ? "" : base::clean_path(data_dir + "/teams-bin");
  struct stat self{};
  const bool know_self = ::stat("/proc/self/exe", &self) == 0;

  std::vector<std::string> dirs;
  const std::string path = env_or_empty("PATH");
  for (size_t start = 0; start < path.size();) {
    size_t colon = std::min(path.find(':', start), path.size());
    dirs.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  for (const auto& dir : dirs) {
    if (dir.empty() || dir[0] != '/') continue;
    if (!own_bin.empty() && base::clean_path(dir) == own_bin) continue;
    std::string cand = dir + "/tmux";
    struct stat st{};
    if (::stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (know_self && st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;

    std::vector<std::string> argv{"tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execve(cand.c_str(), cargv.data(), cenv.data());
    say(fmt::format("tmux: exec {}: {}\n", cand, base::errno_text(errno)));
    return 126;
  }
  say("tmux: not installed (this session's tmux only serves its Claude agent team)\n");
  return 127;
}

}  // namespace

int tmux_shim(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-V") {
    std::fputs("tmux 3.4\n", stdout);
    return 0;
  }
  // TMUX is "<socket>,<pid>,<session>"; only the socket part names the team.
  std::string tmux = env_or_empty("TMUX");
  std::string socket = tmux.substr(0, tmux.find(','));
  std::string team = env_or_empty("KIV_TEAM");
  // Both must be set: an unset TMUX would otherwise match `-S ""` and send
  // the command to a route without a session id.
  if (!socket.empty() && !team.empty() && args.size() >= 3 && args[0] == "-S" && args[1] == socket)
    return forward(args, team);
  return exec_real(args);
}

}  // namespace kiv::cmd
