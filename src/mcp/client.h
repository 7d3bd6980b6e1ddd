// The HTTP client of the running daemon's own API, used by the `mcp`
// commands, the MCP server, `status` and the tmux shim. It holds no state of
// its own: every call reads the token file again, so a client started before
// the daemon, or across a daemon restart, keeps working.
//
// Failures come in four kinds that callers tell apart:
//   - the daemon could not be reached (no token file, nothing listening, no
//     reply within the time limit): `is(err, ErrNoDaemon)`;
//   - the daemon answered with an error status: `is(err, ErrAPI)`, the
//     message is the API's own message, and `APIError` carries the status
//     and code when the caller asks for it;
//   - the request could not be built (bad address or path): a plain error;
//   - a success reply that is not JSON: `is(err, base::ErrBadJSON)`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kiv::mcp {

inline constexpr base::Sentinel ErrNoDaemon{"daemon not reachable"};
// Tags an error reply of the daemon; the message is the reply's message alone.
inline constexpr base::Sentinel ErrAPI{"api error"};

struct APIError {
  int Status = 0;
  std::string Code;     // the error body's code, may be empty
  std::string Message;  // the body's message, else the status line
};

// The transport's settings.
struct HTTPOptions {
  // Covers connecting, sending and the whole reply.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
};

class Client {
 public:
  Client(std::string addr, std::string token_file, HTTPOptions http = {});

  std::string Addr;       // host:port of the daemon
  std::string TokenFile;  // path of daemon.token
  HTTPOptions HTTP;

  // A copy with another overall time limit per request, for calls that wait
  // on slow work inside the daemon.
  Client with_timeout(std::chrono::milliseconds limit) const;

  // Sends one request. `path` begins with '/' and may carry a query. `body`
  // (optional) is sent as JSON. On a 2xx reply other than 204 the body is
  // decoded into `reply` when given. On an error reply `api_error` (when
  // given) receives its status, code and message.
  base::Status Do(std::string_view method, std::string_view path,
                  const base::json* body = nullptr, base::json* reply = nullptr,
                  APIError* api_error = nullptr) const;
};

// The client of the daemon at `addr` whose token lies in `data_dir`.
Client NewClient(std::string_view addr, std::string_view data_dir);

// "404 Not Found": the code and its standard reason phrase.
std::string status_line(int code);

}  // namespace kiv::mcp
