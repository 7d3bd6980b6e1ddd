// The route table: patterns of a method and a path whose "{name}" segments
// match one whole, non-empty path segment. A GET route answers HEAD too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/decode.h"
#include "api/http.h"

namespace kiv::api {

using Handler = std::function<Response(Request&)>;

struct RouteOptions {
  bool authed = true;                    // the token check runs first
  int64_t body_limit = DefaultBodyLimit;  // bytes of body read at most (413 beyond)
  bool websocket = false;                // the connection is handed to the WebSocket layer
  // The handler starts once the header is in and pulls the body through
  // Request::body_stream, with no limit but its own. body_limit is then that
  // limit: past it the body is handed on as it arrives, so that the handler
  // can refuse it at once; a Content-Length past it is not read at all
  // (Request::body_too_large). The connection itself refuses nothing.
  bool stream_body = false;
  bool notes = false;                    // runs on the notes' own pool (Core::notes_pool)
  bool git = false;                      // runs on the pool of git work (Core::git_pool)
};

struct Route {
  std::string method;
  std::string pattern;  // the path part of the pattern
  std::vector<std::string> segments;
  RouteOptions opts;
  Handler handler;
};

class Router {
 public:
  // pattern: "GET /v1/sessions/{id}". Registering the same pattern twice
  // replaces the earlier route. Routes are registered before serving starts;
  // the table is not locked.
  void add(std::string_view pattern, RouteOptions opts, Handler handler);
  void add(std::string_view pattern, Handler handler) { add(pattern, RouteOptions{}, std::move(handler)); }

  struct Match {
    enum Kind { Found, NotFound, MethodNotAllowed } kind = NotFound;
    std::shared_ptr<const Route> route;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // for MethodNotAllowed: "GET, HEAD, POST"
  };
  // path is the raw (percent-encoded) path of the target.
  Match match(std::string_view method, std::string_view path) const;

  // Every registered route as "METHOD /pattern", in registration order.
  std::vector<std::string> patterns() const;

 private:
  std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace kiv::api
