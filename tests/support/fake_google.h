// Google's OAuth and Drive endpoints as a local server on 127.0.0.1: tokens
// handed out by number, one account, and per-route answers a test can set.
// Both the OAuth base and the API base are its address.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_http.h"

namespace kiv::testing {

class FakeGoogle {
 public:
  using Route = std::function<std::string(const Recorded&)>;

  FakeGoogle() {
    on("POST /token", [this](const Recorded& r) {
      auto f = form_values(r.body);
      std::string at = "at-" + std::to_string(++issued);
      std::string body = "{\"access_token\":\"" + at + "\",\"expires_in\":3600";
      if (f["grant_type"] == "authorization_code") body += ",\"refresh_token\":\"" + refresh + "\"";
      return json(200, body + "}");
    });
    on("GET /drive/v3/about", [this](const Recorded&) {
      return json(200, "{\"user\":{\"emailAddress\":\"" + email + "\",\"displayName\":\"Me\"}}");
    });
    on("POST /revoke", [](const Recorded&) { return json(200, "{}"); });
    http.handler([this](const Recorded& r) {
      Route f;
      {
        std::lock_guard lk(mu);
        auto it = routes.find(r.method() + " " + r.path());
        if (it != routes.end()) f = it->second;
      }
      if (!f) {
        std::lock_guard lk(mu);
        f = fallback;
      }
      if (!f) return not_found();
      return f(r);
    });
  }

  std::string base() const { return "http://" + http.addr(); }

  // Replaces the answer of "METHOD /path" (the query is not part of the key).
  void on(const std::string& key, Route f) {
    std::lock_guard lk(mu);
    routes[key] = std::move(f);
  }
  // The requests so far whose "METHOD /path" is key ("" for all).
  std::vector<Recorded> seen(const std::string& key = "") {
    std::vector<Recorded> out;
    for (auto& r : http.requests())
      if (key.empty() || r.method() + " " + r.path() == key) out.push_back(r);
    return out;
  }

  static std::string not_found() { return json(404, "{\"error\":{\"code\":404,\"message\":\"File not found: x.\"}}"); }
  static std::string json(int status, const std::string& body) {
    return http_reply(status, status == 200 ? "OK" : "Status", "application/json", body);
  }

  FakeHTTP http;
  std::mutex mu;
  std::map<std::string, Route> routes;
  // Answers what no route names (set before the requests that use it).
  Route fallback;
  // Set before the requests that use them.
  std::string email = "me@example.com";
  std::string refresh = "rt-1";
  int issued = 0;  // access tokens handed out
};

}  // namespace kiv::testing
