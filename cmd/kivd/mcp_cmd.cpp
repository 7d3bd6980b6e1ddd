/*
 * Serves MCP on standard input and output, or manages the registration of that server with the
 * agent profiles through the daemon's HTTP API. Without a sub-command mcp_cmd becomes the server;
 * otherwise it fetches the profile list once, then prints it for status or posts a change per
 * profile for install and uninstall. mcp_command builds the command line that starts the serving
 * form.
 */
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "api/version.h"
#include "base/json.h"
#include "base/log.h"
#include "cmd/kivd/commands.h"
#include "cmd/kivd/paths.h"
#include "mcp/server.h"

namespace kiv::cmd {
namespace {

std::string text_of(const base::json& obj, std::string_view key) {
  return base::get_string(obj, key).value_or("");
}

}  // namespace

// Adds the start hint only to the no-daemon error and tags the new error the same way, so callers
// can still recognise it with is().
base::Error daemon_err(const base::Error& err) {
  if (!err.is(mcp::ErrNoDaemon)) return err;
  return base::Error(err.message() +
                     "\nstart the daemon first (kivd, or kivd install), with the same "
                     "--addr/--data-dir")
      .tagged(mcp::ErrNoDaemon);
}

base::Status mcp_cmd(std::string_view sub, std::string_view profile, const mcp::Client& client,
                     std::FILE* out) {
  if (sub.empty()) {
    base::set_log_prefix("kivd mcp: ");
    // An agent that goes away closes our output: the write's error ends the
    // server and is logged, instead of a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return mcp::Serve(STDIN_FILENO, STDOUT_FILENO, client, api::Version);
  }
  base::json reply;
  if (auto st = client.Do("GET", "/v1/profiles", nullptr, &reply); !st)
    return std::unexpected(daemon_err(st.error()));
  std::vector<base::json> profiles;
  if (const base::json* list = base::find_ci(reply, "profiles"); list && list->is_array())
    for (const auto& p : *list)
      if (p.is_object()) profiles.push_back(p);

  if (sub == "status") {
    for (const auto& p : profiles) {
      std::string dir = text_of(p, "config_dir");
      fmt::print(out, "{:<20} {:<12} {:<12} {}\n", text_of(p, "id"), text_of(p, "provider"),
                 text_of(p, "mcp"), dir.empty() ? "(CLI default)" : dir);
    }
    return {};
  }
  if (sub != "install" && sub != "uninstall")
    return base::fail_plain(fmt::format(
        "unknown command: kivd mcp {} (install, uninstall, status, or none to serve)", sub));

  const bool enable = sub == "install";
  // Registration gets its own time limit, kRegisterTimeout, on a copy of the client.
  const mcp::Client slow = client.with_timeout(kRegisterTimeout);
  bool failed = false;
  bool found = false;
  for (const auto& p : profiles) {
    std::string id = text_of(p, "id");
    if (text_of(p, "mcp") == "unsupported") continue;
    if (!profile.empty() && id != profile) continue;
    found = true;
    // A missing CLI is skipped only when all profiles are addressed; a profile asked for by name
    // is always tried.
    if (profile.empty() && !base::get_bool(p, "installed").value_or(false)) {
      fmt::print(out, "{:<20} skipped: {} CLI not installed\n", id, text_of(p, "provider"));
      continue;
    }
    base::json body = {{"enabled", enable}};
    base::json updated;
    if (auto st = slow.Do("POST", "/v1/profiles/" + id + "/mcp", &body, &updated); !st) {
      fmt::print(out, "{:<20} failed: {}\n", id, st.error().message());
      // One failure does not stop the loop: the remaining profiles are still tried, and the
      // command fails at the end.
      failed = true;
      continue;
    }
    fmt::print(out, "{:<20} {}\n", id, text_of(updated, "mcp"));
  }
  std::fflush(out);
  if (!profile.empty() && !found)
    return base::fail_plain(
        fmt::format("no agent profile {:?} (see kivd mcp status)", profile));
  if (failed) return base::fail_plain("some profiles failed");
  return {};
}

base::Result<std::vector<std::string>> mcp_command(std::string_view addr,
                                                   std::string_view data_dir) {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> cmd = {*exe, "mcp"};
  auto def = expand_home("~/.kiv");
  if (!def || data_dir != *def) {
    cmd.push_back("--data-dir");
    cmd.emplace_back(data_dir);
  }
  if (addr != "127.0.0.1:47600") {
    cmd.push_back("--addr");
    cmd.emplace_back(addr);
  }
  return cmd;
}

}  // namespace kiv::cmd
