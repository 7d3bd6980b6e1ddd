// docs/api.md names every route the server serves, and no other: its route
// headings are compared with the router's table of a fully wired server.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "integrations/service.h"
#include "server_fixture.h"
#include "tests/support/memory_secrets.h"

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

class ApiDoc : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    before_listen = [this](Server& s) {
      auto i = integrations::Service::New(data.string(), secrets, *vault, mgr.get());
      ASSERT_TRUE(i) << i.error().message();
      integ = std::move(*i);
      s.Integrate(*integ);
    };
    start();
  }
  void TearDown() override {
    ServerTest::TearDown();
    integ.reset();
  }
  kiv::testing::MemorySecrets secrets;
  std::unique_ptr<integrations::Service> integ;
};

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
