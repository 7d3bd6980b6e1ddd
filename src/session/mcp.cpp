/*
 * Turns a request to switch one MCP server on or off into an agent's command line, runs it, and
 * takes the outcome from that agent's configuration file, not from the exit status alone. What
 * differs between agents sits in one table of functions: SetMCPServer builds its commands from it,
 * and mcpStateIn uses it to find and search the file. Parsed states are shared between calls
 * through a cache with its own mutex, while changes are serialised under pmu. The order is fixed:
 * remove, add, read again, because the last step compares the file with the request.
 */
#include "session/mcp.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::session {

using base::Result;
using base::Status;

namespace {

// An empty dir gives the bare name, so the result is then relative and not rooted at "/". Both
// "/a" and "/a/" joined with "b" give "/a/b".
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// A line scan, not a TOML parse: a line counts only if, once trimmed, it is exactly the table
// header. For "kiv" that is "[mcp_servers.kiv]"; a sub-table such as "[mcp_servers.kiv.env]" alone
// does not count.
bool tomlHasServer(std::string_view content, std::string_view name) {
  std::string want = "[mcp_servers." + std::string(name) + "]";
  while (!content.empty()) {
    size_t nl = content.find('\n');
    // Without a newline left, nl is npos and substr takes the whole rest, so an unterminated last
    // line is still compared before the loop ends.
    if (base::trim(content.substr(0, nl)) == want) return true;
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return false;
}

// Callers end head with "--", so that the agent takes flags in command as part of the server's
// command and not as its own options.
Args withCommand(Args head, const Args& command) {
  head.insert(head.end(), command.begin(), command.end());
  return head;
}

}  // namespace

bool jsonHasServer(std::string_view content, std::string_view name) {
  auto doc = base::parse_json(content);
  // Text that does not parse counts as listing nothing, so mcpStateIn reports such a file as
  // "missing" and not as an error.
  if (!doc) return false;
  const base::json* servers = base::find_ci(*doc, "mcpServers");
  if (!servers || !servers->is_object()) return false;
  return servers->contains(std::string(name));
}

// Built on the first call and constant afterwards, so iterators into it stay valid. The entries
// are positional and must follow the field order of McpCLI: add, addURL, remove, file, has.
const std::map<std::string, McpCLI, std::less<>>& mcpCLIs() {
  static const std::map<std::string, McpCLI, std::less<>> t{
      {"claude",
       McpCLI{
           [](std::string_view n, const Args& c) {
             return withCommand({"claude", "mcp", "add", "--scope", "user", std::string(n), "--"}, c);
           },
           [](std::string_view n, std::string_view url) {
             return Args{"claude", "mcp", "add", "--transport", "http", "--scope", "user",
                         std::string(n), std::string(url)};
           },
           [](std::string_view n) {
             return Args{"claude", "mcp", "remove", "--scope", "user", std::string(n)};
           },
           [](const Env& env) {
             std::string dir = envValue(env, "CLAUDE_CONFIG_DIR");
             // The fallback is HOME itself, with no folder between: HOME=/h gives /h/.claude.json.
             if (dir.empty()) dir = envValue(env, "HOME");
             return joinPath(dir, ".claude.json");
           },
           jsonHasServer,
       }},
      {"codex",
       McpCLI{
           [](std::string_view n, const Args& c) {
             return withCommand({"codex", "mcp", "add", std::string(n), "--"}, c);
           },
           [](std::string_view n, std::string_view url) {
             Args a{"codex", "mcp", "add", std::string(n), "--url", std::string(url)};
             // GitHub's endpoint wants a token; codex reads it from this variable.
             if (n == "github") a.insert(a.end(), {"--bearer-token-env-var", "GITHUB_PAT_TOKEN"});
             return a;
           },
           [](std::string_view n) { return Args{"codex", "mcp", "remove", std::string(n)}; },
           [](const Env& env) {
             std::string dir = envValue(env, "CODEX_HOME");
             // CODEX_HOME stands for the whole ".codex" folder: CODEX_HOME=/c gives
             // /c/config.toml, while HOME=/h alone gives /h/.codex/config.toml.
             if (dir.empty()) dir = joinPath(envValue(env, "HOME"), ".codex");
             return joinPath(dir, "config.toml");
           },
           tomlHasServer,
       }},
      {"antigravity",
       McpCLI{
           [](std::string_view n, const Args& c) {
             return withCommand({"agy", "mcp", "add", std::string(n), "--"}, c);
           },
           [](std::string_view n, std::string_view url) {
             return Args{"agy", "mcp", "add", std::string(n), std::string(url)};
           },
           [](std::string_view n) { return Args{"agy", "mcp", "remove", std::string(n)}; },
           [](const Env& env) {
             return joinPath(joinPath(joinPath(envValue(env, "HOME"), ".gemini"), "config"),
                             "mcp_config.json");
           },
           jsonHasServer,
       }},
  };
  return t;
}

// The keys are also the names SetMCPServer accepts besides "kiv". mcpStateIn spells out the same
// names: one added only here would register but never be seen as listed, and SetMCPServer's final
// check would fail.
const std::map<std::string, std::string, std::less<>>& mcpURLs() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"github", "https://api.githubcopilot.com/mcp/"},
      {"linear", "https://mcp.linear.app/mcp"},
  };
  return t;
}

McpState mcpStateIn(std::string_view provider, const Env& env) {
  auto cli = mcpCLIs().find(provider);
  if (cli == mcpCLIs().end()) return {"unsupported", {}};
  const std::string path = cli->second.file(env);
  // Every profile listing asks this; the agents' files can be large, so a
  // parse is kept until the file's size or modification time changes.
  struct Seen {
    off_t size;
    int64_t mod;
    McpState state;
  };
  // Held for the look-up and the store, not for the file read, so a large file does not block
  // other paths. The path alone is a sufficient key because each provider's file has a different
  // name, and so a single format.
  static std::mutex cacheMu;
  static std::map<std::string, Seen> cache;
  struct stat st0;
  // A failed stat only bypasses the cache; the read below is still tried and decides the answer.
  const bool known = ::stat(path.c_str(), &st0) == 0;
  // Nanoseconds, so a rewrite of equal size within the same second is still noticed where the file
  // system records such times: 1 s and 5 ns become 1000000005.
  const int64_t mod = known ? int64_t(st0.st_mtim.tv_sec) * 1'000'000'000 + st0.st_mtim.tv_nsec : 0;
  if (known) {
    std::lock_guard lk(cacheMu);
    auto it = cache.find(path);
    if (it != cache.end() && it->second.size == st0.st_size && it->second.mod == mod) return it->second.state;
  }
  auto content = base::read_file(path);
  if (!content) return {"missing", {}};
  McpState st;
  for (const char* server : {"github", "linear"})
    if (cli->second.has(*content, server)) st.servers.emplace_back(server);
  st.state = cli->second.has(*content, "kiv") ? "registered" : "missing";
  // Kept under the look-up made before the read: a change during the read
  // shows at the next look-up.
  if (known) {
    std::lock_guard lk(cacheMu);
    cache.insert_or_assign(path, Seen{st0.st_size, mod, st});
  }
  return st;
}

// --- the manager's MCP registration ---

McpState Manager::mcpState(const Profile& p) const { return mcpStateIn(p.Provider, childEnv("", p)); }

Status Manager::runCLI(const Args& args, const Profile& p) const {
  std::string words;
  // The first three words, such as "claude mcp add", prefix each error and leave out the server's
  // name, URL and command.
  for (size_t i = 0; i < args.size() && i < 3; ++i) words += (i ? " " : "") + args[i];
  if (args.empty()) return base::fail_plain("empty MCP command");
  auto program = base::look_path(args[0], searchPath());
  if (!program) return base::fail_plain(fmt::format("{}: {}", words, program.error().message()));

  base::RunSpec spec;
  spec.argv = args;
  // Only the program to run becomes the resolved path; words keeps the short name for messages.
  spec.argv[0] = *program;
  spec.env = childEnv(dataDir, p);
  spec.dir = dataDir;
  // Its own group, so that at the limit a child it left behind holding the
  // output pipe goes too and the call still ends.
  spec.detach = base::Detach::ProcessGroup;
  spec.timeout = MCPTimeout;
  spec.merge_stderr = true;
  auto r = base::run(spec);
  if (!r) {
    // A NUL byte in an argument, the environment or the folder: bad input,
    // refused before anything ran.
    if (base::is(r.error(), base::ErrBadCommand))
      return base::failf(ErrBadRequest, "{}: {}", words, r.error().message());
    return base::fail_plain(fmt::format("{}: {}", words, r.error().message()));
  }
  // r being set only means the program ran; a bad exit or the time limit shows here, and the
  // merged output goes into the message.
  if (!r->ok())
    return base::fail_plain(
        base::with_output(fmt::format("{}: {}", words, runFailure(*r, MCPTimeout)), base::trim(r->out)));
  return {};
}

Result<Profile> Manager::SetMCPServer(std::string_view id, std::string_view server, bool enabled) {
  const bool kiv = server == "kiv";
  auto url = mcpURLs().find(server);
  if (!kiv && url == mcpURLs().end())
    return base::fail(ErrBadRequest, "server must be kiv, github or linear");

  // Held through both commands and the reread, so another change cannot slip in between a removal
  // and its addition. The price is that a waiting call may wait for two full command timeouts.
  std::lock_guard lk(pmu);
  auto p = profile(id);
  if (!p) return p;
  auto cli = mcpCLIs().find(p->Provider);
  if (cli == mcpCLIs().end())
    return base::failf(ErrBadRequest, "{} profiles have no MCP config", p->Provider);
  // McpCLI has no field for the program's name, so it is taken from the front of a removal
  // command: "agy" for antigravity.
  const std::string program = cli->second.remove(server).front();
  if (!p->Installed)
    return base::failf(ErrBadRequest, "{} is not installed (not on the login-shell PATH)", program);
  if (kiv && enabled && MCPCommand.empty())
    return base::fail_plain("daemon has no MCP command configured");
  if (!p->ConfigDir.empty())
    if (auto r = makeDirs(p->ConfigDir, 0700); !r) return std::unexpected(r.error());

  // Takes the profile as an argument because it is asked twice: before the commands, and again
  // once p holds the reread state.
  auto listed = [&](const Profile& q) {
    if (kiv) return q.MCP == "registered";
    return std::find(q.MCPServers.begin(), q.MCPServers.end(), server) != q.MCPServers.end();
  };
  // Registering replaces an entry of the same name: a failed removal then
  // leaves the addition to report what is wrong.
  if (listed(*p)) {
    // Skipped when the server is not listed, so disabling an absent server runs no command and
    // still succeeds.
    auto r = runCLI(cli->second.remove(server), *p);
    if (!r && !enabled) return std::unexpected(r.error());
  }
  if (enabled) {
    Args add = kiv ? cli->second.add(server, MCPCommand) : cli->second.addURL(server, url->second);
    if (auto r = runCLI(add, *p); !r) return std::unexpected(r.error());
  }

  auto st = mcpState(*p);
  p->MCP = std::move(st.state);
  p->MCPServers = std::move(st.servers);
  // A command can exit cleanly yet leave the file unchanged, for example by writing elsewhere;
  // that becomes an error naming the file that was checked.
  if (listed(*p) == enabled) return p;
  return base::fail_plain(fmt::format("{} mcp {} {} succeeded but {} disagrees", program,
                                      enabled ? "add" : "remove", server,
                                      cli->second.file(childEnv("", *p))));
}

}  // namespace kiv::session
