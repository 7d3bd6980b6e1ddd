// The integrations' routes: thin adapters from requests to the integrations
// service. The OAuth callbacks are opened by the user's browser, carry no
// daemon token and answer a small HTML page instead of JSON.
#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/server.h"
#include "base/json.h"
#include "integrations/service.h"
#include "vault/vault.h"

namespace kiv::api {
namespace {

Response ok(const base::ordered_json& v) { return json_response(200, base::dump(v)); }

// The answer of a disconnect: not connected, no user, nothing else.
Response empty_status() { return ok(base::ordered_json(integrations::Status{})); }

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

Response callback_page(std::string_view title, std::string_view text, int status) {
  Response r;
  r.status = status;
  r.set_header("Content-Type", "text/html; charset=utf-8");
  r.set_header("Content-Security-Policy", "default-src 'none'");
  r.set_header("Referrer-Policy", "no-referrer");
  std::string t = html_escape(title);
  r.body = "<!doctype html><meta charset=utf-8><title>" + t + "</title><h1>" + t + "</h1><p>" +
           html_escape(text) + "</p>";
  return r;
}

// A callback route: the sign-in ends here, success or not, on a page.
Handler oauth_callback(std::string name, std::function<base::Status(const integrations::Query&)> finish) {
  return [name = std::move(name), finish = std::move(finish)](Request& req) {
    integrations::Query q;
    for (auto& [k, v] : query_pairs(req.query)) q[k].push_back(std::move(v));
    auto st = finish(q);
    if (st) return callback_page(name + " connected", "You can close this tab and go back to KIV.", 200);
    return callback_page(name + " not connected", integrations::Reason(st.error()), err_code(st.error()).status);
  };
}

}  // namespace

void Server::Integrate(integrations::Service& integ) {
  integ_ = &integ;
  drive_routes();
}

void Server::drive_routes() {
  auto& rt = core_->router();
  integrations::Service& s = *integ_;

  rt.add("PUT /v1/integrations/drive", [&s](Request& req) {
    std::string id, secret;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("client_id", id).str("client_secret", secret); }))
      return *bad;
    auto url = s.ConnectDrive(id, secret);
    if (!url) return write_api_err(url.error());
    base::ordered_json m;
    m["auth_url"] = *url;
    return ok(m);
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
    return ok(m);
  });

  rt.add("GET /v1/drive/file", [&s](Request& req) {
    auto t = s.DriveRead(req.query_value("id"));
    if (!t) return write_api_err(t.error());
    base::ordered_json m;
    m["file"] = t->file;
    m["content"] = t->content;
    return ok(m);
  });

  rt.add("POST /v1/drive/import", [&s](Request& req) {
    std::string id, path;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("file_id", id).str("path", path); })) return *bad;
    auto n = s.DriveImport(id, path);
    if (!n) return write_api_err(n.error());
    return ok(base::ordered_json(*n));
  });
}

}  // namespace kiv::api
