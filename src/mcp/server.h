// `kivd mcp`: a Model Context Protocol server speaking JSON-RPC 2.0, one
// message per line, on two descriptors (standard input and output). It
// handles one message at a time and keeps no state beyond whether the
// handshake happened; every tool call becomes requests to the running
// daemon through the Client, so the server starts and handshakes even while
// the daemon is down.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/client.h"

namespace kiv::mcp {

// No input line is buffered past this many bytes (its newline aside).
inline constexpr size_t kMaxLine = 33554432;

// Protocol versions this server speaks, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18",
                                                         "2025-03-26", "2024-11-05"};

extern const std::string_view kInstructions;

class Server {
 public:
  Server(Client client, std::string version);

  // One trimmed, non-empty line in; the reply as one JSON text (without its
  // newline) out, or none for a notification.
  std::optional<std::string> handle(std::string_view line);

 private:
  std::string call_tool(std::string_view id, std::string_view params);

  Client client_;
  std::string version_;
  bool initialized_ = false;
};

// The text an agent sees for a failed tool: advice to start the daemon when
// it could not be reached at `addr`, else "Error: " and the error's text.
std::string toolError(const base::Error& err, std::string_view addr);

// Serves until the input ends (success) or a read or write fails, or a line
// exceeds kMaxLine (the error). Each reply is written before the next line
// is read. The caller keeps SIGPIPE from ending the process, so that a closed
// output is reported as the write's error.
base::Status Serve(int in_fd, int out_fd, const Client& client, std::string_view version);

}  // namespace kiv::mcp
