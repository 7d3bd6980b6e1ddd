// docs/api.md names every route the server serves, and no other: its route
// headings are compared with the router's table of a fully wired server.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "integrated_fixture.h"

namespace kiv::api::testing_api {
namespace {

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

using ApiDoc = IntegratedServerTest;

TEST_F(ApiDoc, HeadingsMatchTheRouteTable) {
  std::ifstream f(std::string(KIV_SOURCE_DIR) + "/docs/api.md");
  ASSERT_TRUE(f) << "docs/api.md is missing";
  std::stringstream text;
  text << f.rdbuf();
  std::set<std::string> documented = documented_routes(text.str());

  std::vector<std::string> table = server->routes();
  std::set<std::string> served(table.begin(), table.end());

  for (const auto& r : served) EXPECT_TRUE(documented.contains(r)) << r << " is served but not in docs/api.md";
  for (const auto& r : documented) EXPECT_TRUE(served.contains(r)) << r << " is in docs/api.md but not served";
}

}  // namespace
}  // namespace kiv::api::testing_api
