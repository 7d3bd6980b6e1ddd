// docs/api.md names every route the server serves, and no other: its route
// headings and the rows of its route index are compared with the router's
// table of a fully wired server. Each row's token and body-limit columns are
// held against what the route does: without the daemon token, with a body
// one byte over the limit, and with one exactly at it.
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "integrated_fixture.h"
#include "tests/support/raw_socket.h"

namespace kiv::api::testing_api {
namespace {

std::string api_doc() {
  std::ifstream f(std::string(KIV_SOURCE_DIR) + "/docs/api.md");
  EXPECT_TRUE(f) << "docs/api.md is missing";
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// Headings such as "### `GET /v1/sessions/{id}`".
std::set<std::string> documented_routes(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::string open = "### `", close = "`";
  while (std::getline(in, line)) {
    if (!line.starts_with(open)) continue;
    size_t end = line.find(close, open.size());
    if (end == std::string::npos) continue;
    out.insert(line.substr(open.size(), end - open.size()));
  }
  return out;
}

struct IndexRow {
  std::string route;  // "GET /v1/sessions/{id}"
  std::string token;  // "yes" when the route needs the daemon token
  std::string limit;  // "65,536", or "—"
};

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The rows of the table under "## Route index", whose first cell is the
// route in backquotes (a link to its heading).
std::vector<IndexRow> route_index(const std::string& text) {
  std::vector<IndexRow> out;
  size_t at = text.find("\n## Route index\n");
  if (at == std::string::npos) return out;
  size_t end = text.find("\n## ", at + 1);
  std::istringstream in(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("| [`")) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 3) continue;
    size_t a = cells[0].find('`'), b = cells[0].find('`', a + 1);
    out.push_back({cells[0].substr(a + 1, b - a - 1), cells[1], cells[2]});
  }
  return out;
}

std::optional<int64_t> bytes(std::string cell) {
  std::erase(cell, ',');
  if (cell.empty() || cell.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(cell);
}

// "POST /v1/sessions/{id}/tmux" as a request line's method and a path that
// the pattern matches.
std::pair<std::string, std::string> concrete(const std::string& route) {
  size_t blank = route.find(' ');
  std::string path;
  for (size_t i = blank + 1; i < route.size(); ++i) {
    if (route[i] != '{') {
      path += route[i];
      continue;
    }
    path += 'x';
    i = route.find('}', i);
  }
  return {route.substr(0, blank), path};
}

// The status line of the reply to a request of this header and no body.
std::string status_line(uint16_t port, const std::string& head) {
  kiv::testing::RawSocket s(port);
  if (!s.ok() || !s.send(head + "\r\n")) return "no connection";
  std::string got = s.read("\r\n");
  return got.substr(0, got.find("\r\n"));
}

using ApiDoc = IntegratedServerTest;

TEST_F(ApiDoc, HeadingsMatchTheRouteTable) {
  std::set<std::string> documented = documented_routes(api_doc());

  std::vector<std::string> table = server->routes();
  std::set<std::string> served(table.begin(), table.end());

  for (const auto& r : served) EXPECT_TRUE(documented.contains(r)) << r << " is served but not in docs/api.md";
  for (const auto& r : documented) EXPECT_TRUE(served.contains(r)) << r << " is in docs/api.md but not served";
}

TEST_F(ApiDoc, IndexListsEveryRouteOnce) {
  std::vector<IndexRow> rows = route_index(api_doc());
  ASSERT_FALSE(rows.empty()) << "docs/api.md has no route index";
  std::map<std::string, int> listed;
  for (const auto& r : rows) ++listed[r.route];

  std::vector<std::string> table = server->routes();
  std::set<std::string> served(table.begin(), table.end());

  for (const auto& r : served) EXPECT_EQ(listed[r], 1) << r << " is served; the index must list it once";
  for (const auto& [r, n] : listed) EXPECT_TRUE(served.contains(r)) << r << " is in the index but not served";
}

// A route that needs the token refuses a request without it even when the
// request carries a live attachment token, which the two downloads take
// instead. The limit column must be exact: a body announced one byte over it
// is refused before the route runs, and one announced at it is awaited
// (100 Continue).
TEST_F(ApiDoc, IndexTokenAndLimitColumnsHold) {
  // The vault's own limit (upload_limit_test holds the route to it when no
  // length is announced).
  const std::string streamed = "POST /v1/attachments";
  // Handed to the WebSocket layer at the upgrade: no body is ever read.
  const std::string websocket = "GET /v1/ws";

  auto issued = call("POST", "/v1/attachments/token");
  ASSERT_EQ(issued.status, 200);
  const std::string att = issued.json()["token"].get<std::string>();

  for (const auto& row : route_index(api_doc())) {
    SCOPED_TRACE(row.route);
    auto [method, path] = concrete(row.route);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    std::string bare = status_line(port, method + " " + path + "?token=" + att + host);
    EXPECT_EQ(row.token == "yes", bare.starts_with("HTTP/1.1 401 ")) << "without the daemon token: " << bare;

    std::optional<int64_t> limit = bytes(row.limit);
    if (row.route == websocket) {
      EXPECT_EQ(row.limit, "—");
      continue;
    }
    ASSERT_TRUE(limit) << "the limit is not a number of bytes: " << row.limit;
    // The upload hands its body on as it arrives, but a length announced
    // past the limit is refused before any of it.
    if (row.route == streamed) EXPECT_EQ(*limit, vault::kMaxAttachmentBytes);
    auto announced = [&](int64_t n) {
      return status_line(port, method + " " + path + host + "Authorization: Bearer " + kToken +
                                   "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(n) + "\r\n");
    };
    std::string over = announced(*limit + 1);
    EXPECT_TRUE(over.starts_with("HTTP/1.1 413 ")) << "a body of " << *limit + 1 << " bytes: " << over;
    std::string at = announced(*limit);
    EXPECT_TRUE(at.starts_with("HTTP/1.1 100 ")) << "a body of " << *limit << " bytes: " << at;
  }
}

}  // namespace
}  // namespace kiv::api::testing_api
