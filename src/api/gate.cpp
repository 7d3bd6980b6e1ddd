/*
 * Decides from the Host and Origin headers whether a request may go on to its route, and supplies
 * the token helpers that the connection calls itself. The gate first refuses repeated headers,
 * then a foreign host, then a foreign origin, and only after that fills in the cross-origin
 * headers or answers a preflight. Nothing here keeps state between requests.
 */
#include "api/gate.h"

#include <array>

#include <fmt/format.h>

#include "api/errors.h"
#include "base/id.h"
#include "base/utf8.h"

namespace kiv::api {
namespace {

constexpr std::array<std::string_view, 4> kOrigins{
    "tauri://localhost",
    "http://tauri.localhost",
    "http://localhost:1420",
    "http://127.0.0.1:1420",
};

// True for an empty string too; loopback_host calls it only with a port that is not empty.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  for (auto o : kOrigins)
    if (o == origin) return true;
  return false;
}

bool loopback_host(std::string_view host) {
  std::string_view name = host, port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:1420"
  // gives the name "[::1]" and the port "1420".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (!port.empty()) {
    // A port is 1 to 65535; "0" or "99999" names no listener of ours.
    if (!all_digits(port) || port.size() > 5) return false;
    // At most five digits get here, so n reaches 99999 at worst and cannot overflow.
    int n = 0;
    for (char c : port) n = n * 10 + (c - '0');
    if (n < 1 || n > 65535) return false;
  }
  std::string lower = base::ascii_lower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

std::optional<Response> gate(const Request& req, Response& headers) {
  // Two of either leave it open which one a proxy or the browser meant.
  for (std::string_view name : {"host", "origin"}) {
    // header() returns just the first match, so the count has to come before the checks below,
    // which would not see a second value.
    int n = 0;
    for (const auto& [k, v] : req.headers) n += base::ascii_iequal(k, name) ? 1 : 0;
    if (n > 1)
      return write_err(400, code::BadRequest,
                       fmt::format("more than one {} header", name == "host" ? "Host" : "Origin"));
  }
  // A missing Host reads as "", which is no loopback name, so it is refused as well.
  if (!loopback_host(req.header("host")))
    return write_err(403, code::Forbidden, "host not allowed");
  std::string origin = req.header("origin");
  if (origin.empty()) return std::nullopt;
  if (!origin_allowed(origin)) return write_err(403, code::Forbidden, "origin not allowed");
  headers.set_header("Access-Control-Allow-Origin", origin);
  headers.set_header("Vary", "Origin");
  if (req.method == "OPTIONS") {
    Response r = empty_response(204);
    r.headers = headers.headers;
    r.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    r.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    r.set_header("Access-Control-Max-Age", "600");
    return r;
  }
  return std::nullopt;
}

std::string_view presented_token(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  // Another spelling, such as "bearer x", is kept whole and compared with its prefix still on.
  if (authorization.starts_with(prefix)) authorization.remove_prefix(prefix.size());
  return authorization;
}

bool token_ok(std::string_view token, std::string_view presented) {
  return base::secret_equal(token, presented);
}

Response unauthorized() { return write_err(401, code::Unauthorized, "missing or invalid token"); }

}  // namespace kiv::api
