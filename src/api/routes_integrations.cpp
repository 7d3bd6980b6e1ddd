// The integrations' routes: thin adapters from requests to the integrations
// service. The OAuth callbacks are opened by the user's browser, carry no
// daemon token and answer a small HTML page instead of JSON.
#include <cstdint>

#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/integ_routes.h"
#include "api/server.h"
#include "base/json.h"
#include "integrations/service.h"
#include "vault/vault.h"

namespace kiv::api {
namespace {


// Escapes in one pass over the input, so an ampersand written by an earlier replacement is never
// escaped again: a<b becomes a&lt;b and not a&amp;lt;b. Both quote characters are covered too, so
// the result also fits inside a quoted attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Title and text may carry error wording from outside, so both are escaped here and callers pass
// them raw; escaping beforehand would show entities on the page.
Response callback_page(std::string_view title, std::string_view text, int status) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", "text/html; charset=utf-8");
  // The page needs no script, style or image, so the policy forbids loading any. An addition to
  // the markup that loads something will be blocked until this line allows it.
  r.set_header("Content-Security-Policy", "default-src 'none'");
  // The address of this page holds the OAuth query, which must not travel on in a Referer header.
  r.set_header("Referrer-Policy", "no-referrer");
  std::string t = html_escape(title);
  r.body = "<!doctype html><meta charset=utf-8><title>" + t + "</title><h1>" + t + "</h1><p>" +
           html_escape(text) + "</p>";
  return r;
}

}  // namespace


// A default-built Status, the answer of the Drive and Linear disconnect routes. They send it
// without asking the service again.
Response empty_status() { return json_reply(200, base::ordered_json(integrations::Status{})); }

// Builds the handler shared by the callback routes. The name and the finishing function are moved
// into the closure, because the router keeps the handler long after this call returns.
Handler oauth_callback(std::string name, std::function<base::Status(const integrations::Query&)> finish) {
  return [name = std::move(name), finish = std::move(finish)](Request& req) {
    integrations::Query q;
    // A key may occur more than once in a query, so its values are gathered in order: a=1&a=2
    // gives q["a"] = {1, 2}.
    for (auto& [k, v] : query_pairs(req.query)) q[k].push_back(std::move(v));
    auto st = finish(q);
    if (st) return callback_page(name + " connected", "You can close this tab and go back to KIV.", 200);
    // The page keeps the HTTP status that belongs to the error, so a failed connection is not
    // reported as 200.
    return callback_page(name + " not connected", integrations::Reason(st.error()), err_code(st.error()).status);
  };
}

// Reads a signed decimal without ever failing: empty text, a lone sign or any other character
// gives 0, and a number too large for 64 bits is clamped to the nearest limit.
int64_t ms_param(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  int64_t v = 0;
  bool over = false;
  // The scan goes on after an overflow, since a later non-digit must still turn the whole value
  // into 0.
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    int d = s[i] - '0';
    if (!over) {
      // Tests before multiplying, as signed overflow is undefined. Negative numbers are built
      // downwards, so INT64_MIN itself can be read: -42 goes 0, -4, -42. For 9223372036854775808
      // the last step finds v = 922337203685477580 above (INT64_MAX - 8) / 10 = 922337203685477579
      // and sets over.
      if (neg ? v < (INT64_MIN + d) / 10 : v > (INT64_MAX - d) / 10) over = true;
      else v = v * 10 + (neg ? -d : d);
    }
  }
  if (over) return neg ? INT64_MIN : INT64_MAX;
  return v;
}

void Server::Integrate(integrations::Service& integ) {
  // Must come before the route functions, which dereference integ_ at once. The handlers keep a
  // reference to the service, so it has to outlive the router.
  integ_ = &integ;
  issue_routes();
  drive_routes();
  calendar_routes();
  publish_routes();
}

void Server::calendar_routes() {
  auto& rt = core_->router();
  integrations::Service& s = *integ_;

  rt.add("GET /v1/calendar/callback", RouteOptions{.authed = false},
         oauth_callback("Calendar", [&s](const integrations::Query& q) { return s.CalendarCallback(q); }));

  rt.add("GET /v1/calendar/accounts", [&s](Request&) { return json_reply(200, base::ordered_json(s.CalendarStatus())); });

  rt.add("POST /v1/calendar/accounts", [&s](Request& req) {
    std::string provider;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("Provider", provider); })) return *bad;
    auto url = s.ConnectCalendar(provider);
    if (!url) return write_api_err(url.error());
    base::ordered_json m;
    m["auth_url"] = *url;
    return json_reply(200, m);
  });

  rt.add("DELETE /v1/calendar/accounts/{id}", [&s](Request& req) {
    if (auto st = s.DisconnectCalendar(req.param("id")); !st) return write_api_err(st.error());
    return json_reply(200, base::ordered_json(s.CalendarStatus()));
  });

  rt.add("GET /v1/calendar/events", [&s](Request& req) {
    // A bound that is absent or unreadable becomes 0 here rather than a 400.
    auto l = s.CalendarEvents(ms_param(req.query_value("from")), ms_param(req.query_value("to")));
    if (!l) return write_api_err(l.error());
    base::ordered_json m;
    // Starting from an explicit array makes an empty result [] instead of null. The errors travel
    // beside the events, so the reply can be 200 with both filled.
    m["events"] = base::ordered_json::array();
    for (const auto& e : l->events) m["events"].push_back(e);
    m["errors"] = base::ordered_json::array();
    for (const auto& e : l->errors) m["errors"].push_back(e);
    return json_reply(200, m);
  });

  rt.add("POST /v1/calendar/events", [&s](Request& req) {
    integrations::NewCalEvent e;
    if (auto bad = decode(req, true, [&](FieldReader& r) {
          r.str("account", e.account)
              .str("title", e.title)
              .i64("start", e.start)
              .i64("end", e.end)
              .boolean("all_day", e.all_day)
              .str("location", e.location)
              .str("notes", e.notes);
        }))
      return *bad;
    auto ev = s.CreateCalendarEvent(e);
    if (!ev) return write_api_err(ev.error());
    return json_reply(200, base::ordered_json(*ev));
  });
}

void Server::drive_routes() {
  auto& rt = core_->router();
  integrations::Service& s = *integ_;

  rt.add("PUT /v1/integrations/drive", [&s](Request& req) {
    std::string id, secret;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("client_id", id).str("client_secret", secret); }))
      return *bad;
    // Success yields an address to open, not a finished connection; the browser comes back through
    // the callback route below.
    auto url = s.ConnectDrive(id, secret);
    if (!url) return write_api_err(url.error());
    base::ordered_json m;
    m["auth_url"] = *url;
    return json_reply(200, m);
  });

  rt.add("DELETE /v1/integrations/drive", [&s](Request&) {
    if (auto st = s.DisconnectDrive(); !st) return write_api_err(st.error());
    return empty_status();
  });

  rt.add("GET /v1/drive/callback", RouteOptions{.authed = false},
         oauth_callback("Google Drive", [&s](const integrations::Query& q) { return s.DriveCallback(q); }));

  rt.add("GET /v1/drive/search", [&s](Request& req) {
    auto files = s.DriveSearch(req.query_value("q"));
    if (!files) return write_api_err(files.error());
    base::ordered_json m;
    m["files"] = base::ordered_json::array();
    for (const auto& f : *files) m["files"].push_back(f);
    return json_reply(200, m);
  });

  rt.add("GET /v1/drive/file", [&s](Request& req) {
    auto t = s.DriveRead(req.query_value("id"));
    if (!t) return write_api_err(t.error());
    base::ordered_json m;
    m["file"] = t->file;
    m["content"] = t->content;
    return json_reply(200, m);
  });

  rt.add("POST /v1/drive/import", [&s](Request& req) {
    std::string id, path;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("file_id", id).str("path", path); })) return *bad;
    auto n = s.DriveImport(id, path);
    if (!n) return write_api_err(n.error());
    return json_reply(200, base::ordered_json(*n));
  });
}

}  // namespace kiv::api
