// The checks every request passes before it reaches a route: the Host
// header, the browser origin with its preflight answers, and the token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace kiv::api {

// The browser origins admitted: the desktop application's webview in its
// custom-scheme and http forms, and its development server on port 1420.
bool origin_allowed(std::string_view origin);

// "127.0.0.1", "localhost" or "[::1]" in any letter case, with or without a
// port. A browser page elsewhere that resolves its own name to 127.0.0.1
// still sends its own name here, which is how such pages are kept out.
bool loopback_host(std::string_view host);

// Runs the gate. A reply when the request stops here (403, or 204 for a
// preflight); otherwise nothing, with the cross-origin headers to put on
// whatever reply the route gives added to `headers`.
std::optional<Response> gate(const Request& req, Response& headers);

// The presented token of an Authorization header: "Bearer " (this case, one
// blank) is dropped, a bare token is taken as it is.
std::string_view presented_token(std::string_view authorization);
// Same length and the same bytes, compared in constant time.
bool token_ok(std::string_view token, std::string_view presented);

// The check of routes that bare URLs reach: the daemon token in the
// Authorization header, or else a query "token" that attachment_ok accepts.
bool fileAuthed(const Request& req, std::string_view token,
                const std::function<bool(std::string_view)>& attachment_ok);

// The 401 of the token check.
Response unauthorized();

}  // namespace kiv::api
