// The routes of GitHub and Linear, the status of every integration, and
// the Linear file proxy, which lets the webview show a picture, video or PDF
// that an issue links to on Linear's upload host.
#include <time.h>

#include <algorithm>
#include <future>

#include "api/att_tokens.h"
#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/gate.h"
#include "api/integ_routes.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "integrations/service.h"

namespace kiv::api {
namespace {

// The most of a Linear file the proxy sends.
constexpr size_t kProxyLimit = 26214400;
constexpr int kFirstContributionYear = 2008;

// The cast matters where char is signed: a byte such as 0xC3 would be negative and is meant to
// fall under the upper test. Controls, space, DEL and non-ASCII are refused, then the separators
// of MIME headers.
bool token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}
bool is_token(std::string_view s) {
  // all_of is true for an empty range, so emptiness is tested on its own.
  return !s.empty() && std::all_of(s.begin(), s.end(), token_char);
}

}  // namespace

// Returns the lower-cased type/subtype without parameters, or an empty string if any part of the
// header is malformed, parameters included. Image/PNG; q="a;b" gives image/png: the first
// semicolon ends the type, and the one in quotes is passed over by the quoted-string scan.
std::string media_type(std::string_view v) {
  size_t semi = v.find(';');
  std::string type = base::ascii_lower(base::trim(v.substr(0, semi)));
  size_t slash = type.find('/');
  if (slash == std::string::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)))
    return "";
  // Each parameter is token=token or token="quoted"; a trailing ';' is fine.
  std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi + 1);
  // Each round consumes one parameter and the semicolon after it.
  while (!base::trim(rest).empty()) {
    rest = base::trim(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(base::trim(rest.substr(0, eq)))) return "";
    // The value is not trimmed, so a space after the equals sign leaves no token and the header is
    // refused.
    rest = rest.substr(eq + 1);
    size_t end;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i)
        if (rest[i] == '\\') ++i;
      // Also catches a backslash as the last character, which moves i past the end.
      if (i >= rest.size()) return "";
      end = i + 1;
    } else {
      end = 0;
      while (end < rest.size() && token_char(rest[end])) ++end;
      if (end == 0) return "";
    }
    rest = base::trim(rest.substr(end));
    if (rest.empty()) break;
    if (rest.front() != ';') return "";
    rest.remove_prefix(1);
  }
  return type;
}

// Expects the output of media_type: the comparison is case-sensitive, and the empty string of a
// malformed header matches none of the cases.
bool proxy_allowed(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("video/") || type == "application/pdf";
}

// A value that does not read, or lies outside 2008 to this local year, asks
// for GitHub's default span.
int contribution_year(std::string_view q, int64_t now_ms) {
  // Unreadable text arrives as 0 and a huge number clamped, so both fail the range test below,
  // which runs on 64 bits before the cast to int.
  int64_t y = ms_param(q);
  time_t t = static_cast<time_t>(now_ms / 1000);
  struct tm lt{};
  localtime_r(&t, &lt);
  if (y < kFirstContributionYear || y > lt.tm_year + 1900) return 0;
  return static_cast<int>(y);
}

void Server::issue_routes() {
  auto& rt = core_->router();
  integrations::Service& s = *integ_;

  rt.add("GET /v1/integrations", [&s](Request&) {
    // The three may each wait on an outside program or the keyring.
    auto github = std::async(std::launch::async, [&s] { return s.GitHubStatus(); });
    // GitHub and Linear run on their own threads while Drive is asked on this one, so the wait is
    // about that of the slowest, not the sum. The get calls below join them.
    auto linear = std::async(std::launch::async, [&s] { return s.LinearStatus(); });
    integrations::Status drive = s.DriveStatus();
    base::ordered_json m;
    m["github"] = github.get();
    m["linear"] = linear.get();
    m["drive"] = drive;
    return json_reply(200, m);
  });

  rt.add("GET /v1/github/prs", [&s](Request&) {
    auto prs = s.PRs();
    if (!prs) return write_api_err(prs.error());
    base::ordered_json m;
    m["prs"] = base::ordered_json::array();
    for (const auto& p : *prs) m["prs"].push_back(p);
    return json_reply(200, m);
  });

  rt.add("GET /v1/github/contributions", [&s](Request& req) {
    // A result of 0 from contribution_year stands for the default span.
    auto c = s.Contributions(contribution_year(req.query_value("year"), base::now_ms()));
    if (!c) return write_api_err(c.error());
    base::ordered_json m;
    m["days"] = base::ordered_json::array();
    for (const auto& d : c->days) m["days"].push_back(d);
    m["since"] = c->since;
    return json_reply(200, m);
  });

  rt.add("PUT /v1/integrations/linear", [&s](Request& req) {
    std::string key;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("api_key", key); })) return *bad;
    // A key connects at once and is answered with the resulting status; without one the OAuth way
    // starts and the reply holds only auth_url. Clients must tell the two shapes apart.
    if (!key.empty()) {
      auto st = s.ConnectLinear(key);
      if (!st) return write_api_err(st.error());
      return json_reply(200, base::ordered_json(*st));
    }
    auto url = s.ConnectLinearOAuth();
    if (!url) return write_api_err(url.error());
    base::ordered_json m;
    m["auth_url"] = *url;
    return json_reply(200, m);
  });

  rt.add("DELETE /v1/integrations/linear", [&s](Request&) {
    if (auto st = s.DisconnectLinear(); !st) return write_api_err(st.error());
    return empty_status();
  });

  rt.add("GET /v1/linear/issues", [&s](Request&) {
    auto issues = s.LinearIssues();
    if (!issues) return write_api_err(issues.error());
    base::ordered_json m;
    m["issues"] = base::ordered_json::array();
    for (const auto& i : *issues) m["issues"].push_back(i);
    return json_reply(200, m);
  });

  rt.add("GET /v1/linear/issues/{id}", [&s](Request& req) {
    auto d = s.LinearIssue(req.param("id"));
    if (!d) return write_api_err(d.error());
    return json_reply(200, base::ordered_json(*d));
  });

  rt.add("GET /v1/linear/file", RouteOptions{.authed = false}, [this, &s](Request& req) {
    // The router's own check is off for this route, so this test has to stay ahead of any fetch.
    // It is given both the daemon token and the check of tokens_.
    if (!fileAuthed(req, core_->token(), [this](std::string_view t) { return tokens_->ok(t); }))
      return unauthorized();
    // The service gets the size limit of 26214400 bytes (25 MiB) and a test for the content type,
    // which parses the raw header first.
    auto f = s.LinearFile(req.query_value("url"), kProxyLimit,
                          [](std::string_view ct) { return proxy_allowed(media_type(ct)); });
    if (!f) return write_api_err(f.error());
    std::string type = media_type(f->content_type);
    // Tested again on the type that is about to be sent, so the reply does not depend on how the
    // service applied its test.
    if (!proxy_allowed(type)) return write_err(415, code::Binary, "not a picture, video or PDF");
    Response r;
    // Sends the parsed type, not the upstream header, so parameters and odd spelling are dropped.
    // With nosniff the browser has to keep to it.
    r.set_header("Content-Type", type);
    r.set_header("X-Content-Type-Options", "nosniff");
    // An image type can be SVG, which may hold script; sandbox keeps it from running when the file
    // is opened as a page.
    r.set_header("Content-Security-Policy", "sandbox");
    // Only the user's own browser may keep the file, for 600 seconds or ten minutes.
    r.set_header("Cache-Control", "private, max-age=600");
    r.body = std::move(f->body);
    return r;
  });

  rt.add("POST /v1/linear/issues/{id}/link", [&s](Request& req) {
    std::string url, title;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("URL", url).str("Title", title); })) return *bad;
    if (auto st = s.LinearLink(req.param("id"), url, title); !st) return write_api_err(st.error());
    base::ordered_json m;
    m["linked"] = true;
    return json_reply(200, m);
  });

  rt.add("GET /v1/linear/callback", RouteOptions{.authed = false},
         oauth_callback("Linear", [&s](const integrations::Query& q) { return s.LinearCallback(q); }));
}

}  // namespace kiv::api
