// The daemon's integrations when the keyring cannot be used: none at all
// (no session bus), a real one that is locked, or a keyring library that
// cannot be loaded (the daemon must still start). Every route that needs a
// secret answers 503 "keyring_unavailable" with words a person can act on;
// a sign-out never answers success while its secret is still stored, a
// status never says "not connected" for a secret it could not read, and
// nothing is logged as an internal error.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/id.h"
#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/fake_linear.h"
#include "tests/support/files.h"

namespace kiv::testing {
namespace {

constexpr const char* kCalendar = "0a1b2c3d4e5f";

// What the daemon's keyring items are named under, for its data folder.
std::string service_of(const Sandbox& sb) { return "dev.kiv.daemon." + base::sha256_hex(sb.data.string()).substr(0, 12); }

// A state file that says Linear, Drive and a Google calendar are connected.
void write_connected_state(const Sandbox& sb) {
  fs::create_directories(sb.data);
  write_file(sb.data / "integrations.json",
             std::string(R"({"linear_user":"ada@example.com","drive_user":"me@example.com","drive_client":"cid",)") +
                 R"("calendars":[{"id":")" + kCalendar + R"(","provider":"google","email":"me@gmail.com","added_at":1}]})");
}

bool stored(const Keyring& kr, const std::string& service, const std::string& name) {
  auto r = kr.run({"secret-tool", "search", "--all", "service", service, "account", name});
  return r && (r->out + r->err).find("attribute.account = " + name) != std::string::npos;
}

void expect_unavailable(const HttpReply& r, const std::string& words, const std::string& what) {
  EXPECT_EQ(r.status, 503) << what << ": " << r.body;
  auto v = base::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(v.is_object()) << what << ": " << r.body;
  EXPECT_EQ(v["error"]["code"], "keyring_unavailable") << what << ": " << r.body;
  EXPECT_NE(v["error"]["message"].get<std::string>().find(words), std::string::npos) << what << ": " << r.body;
}

enum class State { Absent, Locked, Unloadable };

class UnusableKeyring : public ::testing::TestWithParam<State> {};

TEST_P(UnusableKeyring, EveryRouteThatNeedsASecretSaysSo) {
  Sandbox sb;
  FakeLinear linear;
  std::string words = "no desktop session bus";
  if (GetParam() == State::Locked) {
    if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || ::access("/usr/bin/secret-tool", X_OK) != 0)
      GTEST_SKIP() << "needs gnome-keyring-daemon and secret-tool";
    ASSERT_TRUE(sb.start_keyring()) << sb.keyring->error;
    std::string svc = service_of(sb);
    for (auto [name, value] : {std::pair<std::string, std::string>{"linear", "lin_api_stored"},
                               {"google", R"({"client_id":"cid","client_secret":"cs","refresh_token":"rt"})"},
                               {std::string("cal-") + kCalendar + "-0", "calendar-refresh"}}) {
      auto r = sb.keyring->run({"secret-tool", "store", "--label=kivd " + name, "service", svc, "account", name},
                               base::hex_encode(value));
      ASSERT_TRUE(r && r->code == 0) << name;
    }
    ASSERT_TRUE(sb.keyring->lock());
    words = "the keyring is locked";
  }
  if (GetParam() == State::Unloadable) {
    // The loader finds this empty file before the real library. A bus
    // address is set so that the library is what fails.
    fs::create_directories(sb.root / "lib");
    write_file(sb.root / "lib" / "libsecret-1.so.0", "");
    sb.extra_env = {"LD_LIBRARY_PATH=" + (sb.root / "lib").string(),
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (sb.root / "no-bus").string()};
    words = "the keyring library cannot be loaded";
  }
  write_connected_state(sb);
  auto args = sb.dirs();
  args.insert(args.end(), {"-linear-url", linear.base() + "/graphql", "-linear-mcp-url", linear.base()});
  Daemon d(sb, args);
  ASSERT_TRUE(d.wait_for("listening on")) << d.err();
  std::string tok = token_of(sb);

  auto r = http(sb.addr, "GET", "/v1/integrations", tok);
  ASSERT_EQ(r.status, 200) << r.body;
  auto status = base::json::parse(r.body);
  for (const char* name : {"linear", "drive"}) {
    EXPECT_EQ(status[name]["connected"], false) << name;
    EXPECT_NE(status[name]["reason"].get<std::string>().find(words), std::string::npos) << name << ": " << r.body;
  }

  struct Call {
    const char* method;
    std::string path, body;
  };
  const Call calls[] = {
      {"PUT", "/v1/integrations/linear", R"({"api_key":"lin_api_new_key"})"},
      {"GET", "/v1/linear/issues", ""},
      {"DELETE", "/v1/integrations/linear", ""},
      {"GET", "/v1/drive/search?q=plan", ""},
      {"DELETE", "/v1/integrations/drive", ""},
      {"DELETE", std::string("/v1/calendar/accounts/") + kCalendar, ""},
  };
  for (const Call& c : calls)
    expect_unavailable(http(sb.addr, c.method, c.path, tok, c.body), words, std::string(c.method) + " " + c.path);

  // The refused sign-outs changed nothing.
  r = http(sb.addr, "GET", "/v1/calendar/accounts", tok);
  EXPECT_EQ(base::json::parse(r.body)["accounts"].size(), 1u) << r.body;
  std::string state = read_file(sb.data / "integrations.json");
  EXPECT_NE(state.find("ada@example.com"), std::string::npos) << state;
  if (sb.keyring)
    for (std::string name : {std::string("linear"), std::string("google"), std::string("cal-") + kCalendar + "-0"})
      EXPECT_TRUE(stored(*sb.keyring, service_of(sb), name)) << name;

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
  EXPECT_EQ(d.err().find("internal error"), std::string::npos) << d.err();
}

std::string state_name(const ::testing::TestParamInfo<State>& info) {
  constexpr const char* kNames[] = {"Absent", "Locked", "Unloadable"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Keyring, UnusableKeyring, ::testing::Values(State::Absent, State::Locked, State::Unloadable),
                         state_name);

}  // namespace
}  // namespace kiv::testing
