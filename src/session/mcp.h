// MCP servers in the agents' own configuration. The daemon never edits an
// agent's configuration file: it runs the agent's own `mcp add` / `mcp remove`
// under the profile's environment, then reads the file to learn the result.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "session/cmdline.h"
#include "session/env.h"

namespace kiv::session {

// How one agent program registers MCP servers and where it keeps them.
struct McpCLI {
  // A server the agent starts as a local command.
  std::function<Args(std::string_view name, const Args& command)> add;
  // A hosted server, by URL.
  std::function<Args(std::string_view name, std::string_view url)> addURL;
  std::function<Args(std::string_view name)> remove;
  // The configuration file that lists the agent's servers.
  std::function<std::string(const Env& env)> file;
  // Whether that file's content lists the server.
  std::function<bool(std::string_view content, std::string_view name)> has;
};

// Provider to its MCP commands; the shell has none.
const std::map<std::string, McpCLI, std::less<>>& mcpCLIs();
// The hosted servers and their URLs.
const std::map<std::string, std::string, std::less<>>& mcpURLs();

// Whether JSON text has a top-level "mcpServers" object (key in any case)
// with a member of exactly that name.
bool jsonHasServer(std::string_view content, std::string_view name);

// The state of the daemon's own server in a profile's agent configuration
// and the hosted servers listed there, in the order github, linear.
struct McpState {
  std::string state;  // "registered", "missing" or "unsupported"
  std::vector<std::string> servers;
};
// The state as read from the configuration file that env points at.
McpState mcpStateIn(std::string_view provider, const Env& env);

}  // namespace kiv::session
