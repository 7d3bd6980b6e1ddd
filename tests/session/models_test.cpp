// Model lists of the profiles from fake agent programs that record each run,
// with the manager's clock driven by the test.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "session/models.h"
#include "term_fixture.h"
#include "tests/support/log_capture.h"

namespace kiv::provider {
void PrintTo(const Model& m, std::ostream* os) { *os << m.ID << "|" << m.Name << "|" << m.Group; }
}  // namespace kiv::provider

namespace kiv::session {
namespace {

using namespace testing_term;
using provider::Model;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kAt = 1773162000000;  // 2026-03-10T17:00:00Z

class ModelsTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    m->BaseEnv.push_back("KIV_TEST_DIR=" + root.string());
    m->WallClock = [this] { return clock.load(); };
  }
  // A fake program that notes each run (its arguments and folder) and then
  // runs body.
  void fake(const std::string& name, const std::string& body) {
    write_script(bin / name, "#!/bin/sh\necho \"$* in $PWD\" >> \"$KIV_TEST_DIR/" + name + "-runs\"\n" + body);
  }
  std::vector<std::string> runs(const std::string& name) {
    std::vector<std::string> out;
    std::string s = read_file(root / (name + "-runs"));
    for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(s.substr(at, nl - at));
    return out;
  }
  modelCache models(std::string_view id, bool refresh = false) {
    auto r = m->Models(id, refresh);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(modelCache{});
  }

  std::atomic<int64_t> clock{kAt};
};

constexpr const char* kCodexListing =
    R"(echo '{"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},)"
    R"({"slug":"gpt-internal","display_name":"Internal","visibility":"hide"},)"
    R"({"display_name":"No slug","visibility":"list"},{"slug":"o9","visibility":"list"}]}')";

TEST_F(ModelsTest, ClaudeListIsFixedAndStartsNothing) {
  fake("claude", "exit 0\n");
  auto got = models("claude");
  EXPECT_EQ(got.models.size(), 4u);
  EXPECT_EQ(got.models.front(), (Model{"fable", "Fable", "Latest"}));
  EXPECT_EQ(got.at, kAt);
  clock += 1000;
  EXPECT_EQ(models("claude").at, kAt);  // kept like the others
  EXPECT_THAT(runs("claude"), IsEmpty());
}

TEST_F(ModelsTest, AListIsReadOnceInTenMinutesUnlessRefreshed) {
  fake("codex", std::string(kCodexListing) + "\n");
  auto first = models("codex");
  // Hidden models and entries without a slug are left out.
  EXPECT_THAT(first.models, ElementsAre(Model{"gpt-5", "GPT-5", "Codex"}, Model{"o9", "o9", "Codex"}));
  EXPECT_EQ(first.at, kAt);
  EXPECT_THAT(runs("codex"), ElementsAre("debug models in " + data.string()));

  clock = kAt + kModelsMaxAge - 1;
  auto again = models("codex");
  EXPECT_EQ(again.models, first.models);
  EXPECT_EQ(again.at, kAt);
  EXPECT_EQ(runs("codex").size(), 1u);

  auto fresh = models("codex", true);
  EXPECT_EQ(fresh.at, kAt + kModelsMaxAge - 1);
  EXPECT_EQ(runs("codex").size(), 2u);

  clock = fresh.at + kModelsMaxAge;  // ten minutes old: read again
  EXPECT_EQ(models("codex").at, clock.load());
  EXPECT_EQ(runs("codex").size(), 3u);
}

TEST_F(ModelsTest, AMissingProgramIsLoggedAndAskedForAgainNextTime) {
  kiv::testing::LogCapture log;
  auto got = models("codex");
  EXPECT_THAT(got.models, IsEmpty());
  EXPECT_EQ(got.at, kAt);
  EXPECT_EQ(log.count("models codex: codex: "), 1u) << log.text();
  clock += 1;
  EXPECT_EQ(models("codex").at, kAt + 1);  // nothing was kept
  EXPECT_EQ(log.count("models codex: codex: "), 2u) << log.text();

  fake("codex", std::string(kCodexListing) + "\n");
  clock += 1;
  EXPECT_EQ(models("codex").models.size(), 2u);
  EXPECT_EQ(runs("codex").size(), 1u);
  EXPECT_EQ(log.count("models codex: "), 2u) << log.text();
}

// A failed read answers empty and leaves the earlier list in memory until a
// non-empty list replaces it.
TEST_F(ModelsTest, AFailedRefreshAnswersWhatItReadAndKeepsTheEarlierList) {
  fake("agy", "printf 'gemini-pro\\tGemini Pro\\nno tab here\\nclaude-x\\tClaude X (via agy)\\n'\n");
  EXPECT_THAT(models("antigravity").models, ElementsAre(Model{"gemini-pro", "Gemini Pro", "Gemini"},
                                                        Model{"claude-x", "Claude X (via agy)", "Claude"}));
  EXPECT_THAT(runs("agy"), ElementsAre("models in " + data.string()));

  kiv::testing::LogCapture log;
  fake("agy", "echo 'not a listing'\nexit 3\n");
  clock += 1;
  auto failed = models("antigravity", true);
  EXPECT_THAT(failed.models, IsEmpty());
  EXPECT_EQ(failed.at, kAt + 1);
  EXPECT_EQ(log.count("models antigravity: agy: exit status 3"), 1u) << log.text();
  EXPECT_EQ(models("antigravity").at, kAt);  // the earlier list, still young
}

TEST_F(ModelsTest, AHangingListingIsKilledWithItsChildAtTheLimit) {
  // Half a listing, then the program and a child of it hang.
  fake("agy",
       "printf 'gemini-pro\\tGemini Pro\\n'\n"
       "sleep 600 & echo $! > \"$KIV_TEST_DIR/child.tmp\"\n"
       "mv \"$KIV_TEST_DIR/child.tmp\" \"$KIV_TEST_DIR/child\"\n"
       "sleep 600\n");
  // The limit must not come before the program has printed and started its
  // child; a busy machine gets a longer one.
  pid_t child = 0;
  for (auto limit = 300ms; limit <= 19200ms && child <= 1; limit *= 2) {
    fs::remove(root / "child");
    m->ModelsTimeout = limit;
    kiv::testing::LogCapture log;
    auto got = models("antigravity", true).models;
    child = std::atoi(read_file(root / "child").c_str());
    if (child <= 1) continue;
    EXPECT_THAT(got, ElementsAre(Model{"gemini-pro", "Gemini Pro", "Gemini"}));
    EXPECT_EQ(log.count("models antigravity: agy: killed at its " + std::to_string(limit.count()) + "ms limit"), 1u)
        << log.text();
  }
  ASSERT_GT(child, 1) << "the program never got as far as its child";
  // Gone, or a zombie waiting for whoever adopted it.
  auto dead = [&] {
    std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!dead() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead());
  if (!dead()) ::kill(child, SIGKILL);
}

TEST_F(ModelsTest, AListingIsReadUpToItsCap) {
  // A first model, a line far past the cap, and a model beyond it.
  fake("agy",
       "printf 'first\\tFirst\\n'\n"
       "head -c 5000000 /dev/zero | tr '\\0' x\n"
       "printf '\\nlast\\tLast\\n'\n");
  kiv::testing::LogCapture log;
  EXPECT_THAT(models("antigravity").models, ElementsAre(Model{"first", "First", "First"}));
  EXPECT_EQ(log.count("models antigravity: agy: listing longer than 4194304 bytes"), 1u) << log.text();
}

TEST_F(ModelsTest, ProfilesWithoutAListingOrWithoutARecord) {
  EXPECT_THAT(models("shell").models, IsEmpty());
  for (const char* id : {"nobody", ""}) {
    auto r = m->Models(id, false);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(base::is(r.error(), ErrProfileNotFound)) << r.error().message();
  }
}

}  // namespace
}  // namespace kiv::session
