/*
 * Turns the process's arguments into one role and its exit status. A program name of tmux selects
 * the shim before any flag is parsed. Otherwise the parsed command word picks a one-off command,
 * or the daemon when there is none, and the Status it returns becomes 0 or 1. A malformed command
 * line gives 2.
 */
#include "cmd/kivd/cli.h"

#include <cstdio>

#include <fmt/format.h>

#include "api/version.h"
#include "base/log.h"
#include "cmd/kivd/commands.h"
#include "cmd/kivd/daemon.h"
#include "cmd/kivd/flags.h"
#include "cmd/kivd/paths.h"
#include "cmd/kivd/shim.h"
#include "mcp/client.h"

namespace kiv::cmd {
namespace {

void print_usage() {
  std::string u = usage_text();
  std::fwrite(u.data(), 1, u.size(), stderr);
}

int finish(const base::Status& st) {
  if (st) return 0;
  base::logf("{}", st.error().message());
  return 1;
}

// The part after the last slash, so "/opt/bin/tmux" and a bare "tmux" both give "tmux".
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int kivd_main(const std::vector<std::string>& argv) {
  // First of all: an agent team calls the shim for every tmux command.
  if (!argv.empty() && base_name(argv[0]) == "tmux")
    return tmux_shim(std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::vector<std::string> args;
  // With an empty argv, begin() + 1 would point past the end, so args stays empty.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  Invocation inv = parse_command_line(args);
  switch (inv.parsed.outcome) {
    case ParseResult::Help:
      print_usage();
      return 0;
    case ParseResult::Error:
      std::fprintf(stderr, "%s\n", inv.parsed.error.c_str());
      print_usage();
      return 2;
    case ParseResult::Ok:
      break;
  }
  const Flags& f = inv.flags;
  // Answered before the folders are expanded, so a home folder that cannot be found does not stop
  // it.
  if (f.version) {
    fmt::print("kivd {}\n", api::Version);
    return 0;
  }
  auto data_dir = expand_home(f.data_dir);
  if (!data_dir) return finish(std::unexpected(data_dir.error()));
  auto notes_dir = expand_home(f.notes_dir);
  if (!notes_dir) return finish(std::unexpected(notes_dir.error()));

  const std::string& cmd = inv.command;
  if (cmd == "mcp") {
    mcp::Client client = mcp::NewClient(f.addr, *data_dir);
    return finish(mcp_cmd(inv.sub, f.profile, client));
  }
  if (cmd == "rules") {
    if (inv.sub != "generate" || inv.parsed.rest.size() != 1) {
      print_usage();
      return 2;
    }
    return finish(base::fail_plain("kivd rules generate is not yet available"));
  }
  if (cmd == "reindex") return finish(reindex(*data_dir, *notes_dir));
  if (cmd == "install" || cmd == "uninstall" || cmd == "status")
    return finish(base::fail_plain(fmt::format("kivd {} is not yet available", cmd)));

  // Filled by position, and every field is a string: the order must match DaemonConfig's
  // declaration, as a swap would still compile.
  DaemonConfig cfg{f.addr,           *data_dir,        *notes_dir,        f.ocr_helper,
                   f.linear_url,     f.linear_mcp_url, f.google_api_url,  f.google_oauth_url};
  return finish(run(cfg));
}

}  // namespace kiv::cmd
