// The nine tools that `kivd mcp` offers to coding agents: seven on the notes,
// two on Google Drive. Each decodes its arguments strictly, asks the daemon's
// API through the Client and answers one plain text written for a language
// model to read. The note tools never touch files: writes go through the
// note route, which compares etags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/client.h"

namespace kiv::mcp {

// The paragraph on how the vault is laid out that ends the server's
// instructions and three tool descriptions.
extern const std::string_view kConventions;

struct Tool {
  std::string name;
  std::string desc;
  std::string schema;  // the input schema as JSON text, sent as it stands
  // Takes the arguments' JSON text; answers the text for the agent.
  std::function<base::Result<std::string>(const Client&, std::string_view args)> run;
};

// In the order tools/list gives them.
const std::vector<Tool>& tool_table();
// nullptr when no tool has that name.
const Tool* find_tool(std::string_view name);

// Drive reads can wait on a large download inside the daemon (up to 600 s);
// the client must outlast that, or a slow read would look like a daemon that
// is down.
inline constexpr std::chrono::seconds kDriveTimeout{660};

// Unix milliseconds as local "YYYY-MM-DD HH:MM".
std::string stamp(int64_t unix_ms);
// A search snippet as one line: match markers (bytes 1 and 2) removed, each
// run of white space one blank, none at the ends.
std::string snippet(std::string_view s);
// A note path from an agent: trimmed, ".md" added when it does not end so.
base::Result<std::string> notePath(std::string_view path);

}  // namespace kiv::mcp
