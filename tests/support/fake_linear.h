// A stand-in for Linear on 127.0.0.1: GraphQL at /graphql, the MCP
// server's /register, /token and /mcp, and an upload host under /files/.
// Each path answers through a handler the test may replace; every request
// is recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/fake_http.h"

namespace kiv::testing {

class FakeLinear {
 public:
  using Handler = std::function<std::string(const Recorded&)>;

  FakeLinear() {
    http.concurrent(true);
    on("/graphql", [](const Recorded&) {
      return json_reply(200, R"({"data":{"viewer":{"name":"Ada","email":"ada@example.com"}}})");
    });
    on("/register", [this](const Recorded&) {
      return json_reply(201, R"({"client_id":"client-)" + std::to_string(++registered) + R"("})");
    });
    on("/token", [](const Recorded& r) {
      auto f = form_values(r.body);
      if (f["grant_type"] == "authorization_code")
        return json_reply(200, R"({"access_token":"access-code-1234","expires_in":3600,"refresh_token":"refresh-1"})");
      return json_reply(200, R"({"access_token":"access-refreshed","expires_in":3600})");
    });
    on("/mcp", [](const Recorded& r) { return mcp_json(r, R"({"tools":[]})"); });
    http.handler([this](const Recorded& r) {
      Handler h;
      {
        std::lock_guard lk(mu_);
        std::string p = r.path();
        auto it = routes_.find(p.starts_with("/files/") ? "/files/" : p);
        if (it != routes_.end()) h = it->second;
      }
      return h ? h(r) : http_reply(404, "Not Found", "text/plain", "no such path");
    });
  }

  std::string base() const { return "http://" + http.addr(); }
  void on(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(h);
  }
  std::vector<Recorded> requests(const std::string& path) {
    std::vector<Recorded> out;
    for (auto& r : http.requests())
      if (r.path() == path || (path == "/files/" && r.path().starts_with("/files/"))) out.push_back(r);
    return out;
  }

  static std::string json_reply(int status, std::string_view body) {
    return http_reply(status, status < 300 ? "OK" : "Error", "application/json", body);
  }
  // The JSON-RPC answer of an MCP message: 202 for the notification, else
  // the result under the message's id, with a session id.
  static std::string mcp_json(const Recorded& r, std::string_view result, bool session = true) {
    auto m = base::json::parse(r.body);
    if (!m.contains("id")) return "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string body = R"({"jsonrpc":"2.0","id":)" + m["id"].dump() + R"(,"result":)" +
                       (m["method"] == "initialize" ? std::string(R"({"protocolVersion":"2025-06-18"})")
                                                    : std::string(result)) +
                       "}";
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (session) reply += "Mcp-Session-Id: sess-42\r\n";
    return reply + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  // A tools/call result whose text content is `text`.
  static std::string tool_result(std::string_view text, bool is_error = false) {
    base::json r = {{"content", {{{"type", "text"}, {"text", std::string(text)}}}}, {"isError", is_error}};
    return r.dump();
  }

  FakeHTTP http;
  int registered = 0;  // under the server's lock

 private:
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
};

}  // namespace kiv::testing
