// Reading the agents' usage reports and model listings over fixture outputs.
#include <gtest/gtest.h>

#include <cstring>

#include "base/clock.h"
#include "provider/reports.h"

namespace kiv::provider {
namespace {

// A report process: its output fixed in advance, its input recorded.
struct FakeIO {
  std::string out;
  // Read offset into out. It grows only by what was copied, so it stays at or below out.size() and
  // the subtraction in the reader cannot wrap.
  size_t at = 0;
  std::string written;
  bool closed = false;
  bool failWrites = false;
  // The callbacks capture this, so the FakeIO must stay in place for as long as the returned
  // ReportIO is used; read() keeps both in one scope.
  ReportIO io() {
    return ReportIO{[this](std::string_view s) {
                      if (failWrites) return false;
                      written += s;
                      return true;
                    },
                    [this] { closed = true; },
                    [this](char* buf, size_t n) -> ssize_t {
                      // Once out is used up k is 0, which the caller sees as end of file. This
                      // fake has no way to report a read error.
                      size_t k = std::min(n, out.size() - at);
                      std::memcpy(buf, out.data() + at, k);
                      at += k;
                      return static_cast<ssize_t>(k);
                    }};
  }
};

struct Got {
  std::string err;
  bool report = false;  // the error carries ErrReport
  std::vector<Window> windows;
  std::string plan;
  bool closed;
  std::string written;
};

// Runs one report over fixed output and flattens the result. After an error windows and plan stay
// empty, so a test has to look at err as well.
Got read(const std::string& provider, const std::string& out, bool failWrites = false) {
  FakeIO f{out};
  f.failWrites = failWrites;
  auto io = f.io();
  auto r = ReadReport(provider, io);
  Got g;
  g.closed = f.closed;
  g.written = f.written;
  // The comma joins two assignments into the single statement under the if; a semicolon there
  // would detach the else.
  if (!r) g.err = r.error().message(), g.report = base::is(r.error(), ErrReport);
  else g.windows = r->Windows, g.plan = r->Plan;
  return g;
}

// In milliseconds. The Codex fixture gives the same moment in seconds, 1773162000, so its reader
// has to multiply by 1000.
const int64_t kReset = 1773162000000;  // 2026-03-10T17:00:00Z

TEST(ReadReportTest, Claude) {
  // Three limits give two windows: the session becomes 5h, the weekly one scoped to Opus becomes
  // 7d_opus with reset 0 because "soon" is no time, and the last is dropped for want of a percent.
  const std::string limits =
      R"([{"group":"session","percent":12.5,"resets_at":"2026-03-10T17:00:00Z"},)"
      R"({"group":"weekly","percent":40,"resets_at":"soon","scope":{"model":{"display_name":"Opus"}}},)"
      R"({"group":"weekly","resets_at":"2026-03-10T17:00:00Z"}])";
  // The first line carries no usage_report, so the reader has to go on to the next one.
  auto g = read("claude", R"({"type":"system","subtype":"init"})" "\n"
                          R"({"type":"assistant","usage_report":{"rate_limits":{"limits":)" + limits + "}}}\n");
  EXPECT_EQ(g.err, "");
  EXPECT_TRUE(g.closed);
  EXPECT_EQ(g.windows, (std::vector<Window>{{"5h", 12.5, kReset, "reported"}, {"7d_opus", 40, 0, "reported"}}));

  // The limits may also stand beside rate_limits.
  g = read("claude", R"({"type":"assistant","usage_report":{"rate_limits":{},"limits":)" + limits + "}}\n");
  EXPECT_EQ(g.windows.size(), 2u);

  // Empty lists in both possible places count as a report without limits, which has its own
  // message, unlike output with no usage_report at all.
  g = read("claude", R"({"type":"assistant","usage_report":{"limits":[]}})" "\n"
                     R"({"type":"assistant","usage_report":{"rate_limits":{"limits":[]}}})" "\n");
  EXPECT_EQ(g.err, "claude /usage: no plan limits in the report");
  EXPECT_TRUE(g.report);
  g = read("claude", "plain text\n");
  EXPECT_EQ(g.err, "claude /usage: no usage_report (<nil>)");
  EXPECT_TRUE(g.report);
}

TEST(ReadReportTest, Antigravity) {
  // The two values are parted by a space rather than a newline, so the output can't be read line
  // by line. The answer to "models" is skipped. A remaining fraction of 0.25 becomes 75 percent
  // used, and the bucket without a fraction is left out.
  auto g = read("antigravity", R"({"status":"ok","command":{"name":"models"}} )"
                               R"({"command":{"name":"usage","data":{"groups":[{"buckets":[)"
                               R"({"id":"gemini-pro","remaining_fraction":0.25,"reset_time":"2026-03-10T17:00:00Z"},)"
                               R"({"id":"no-fraction"}]}]}}})");
  EXPECT_EQ(g.err, "");
  EXPECT_TRUE(g.closed);
  EXPECT_EQ(g.windows, (std::vector<Window>{{"gemini-pro", 75, kReset, "reported"}}));
  EXPECT_NE(read("antigravity", R"({"command":{"name":"models"}} {"cut)").err.find("agy /usage: no usage report"),
            std::string::npos);
  // With no output at all the cause reads EOF.
  auto empty = read("antigravity", "");
  EXPECT_EQ(empty.err, "agy /usage: no usage report (EOF)");
  EXPECT_TRUE(empty.report);
}

TEST(ReadReportTest, CodexExchange) {
  // An update without an id and an answer to the unasked id 7 stand before the awaited answer and
  // must be passed over. Windows are named by length: 300 minutes is 5h, 10080 minutes is 7d. A
  // resetsAt of 0 stays 0.
  const std::string answers =
      R"({"id":0,"result":{}})" "\n"
      R"({"method":"account/updated","params":{}})" "\n"
      R"({"id":7,"result":{}})" "\n"
      R"({"id":1,"result":{"rateLimits":{"planType":"plus","primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1773162000},)"
      R"("secondary":{"usedPercent":5,"windowDurationMins":10080,"resetsAt":0}}}})" "\n";
  auto g = read("codex", answers);
  EXPECT_EQ(g.err, "");
  EXPECT_TRUE(g.closed);
  // The order is fixed: initialize, the initialized notice, which has no id, then the request with
  // id 1.
  EXPECT_EQ(g.written,
            R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"kivd","version":"1"}}})" "\n"
            R"({"method":"initialized"})" "\n"
            R"({"id":1,"method":"account/rateLimits/read"})" "\n");
  EXPECT_EQ(g.plan, "plus");
  EXPECT_EQ(g.windows, (std::vector<Window>{{"5h", 40, kReset, "reported"}, {"7d", 5, 0, "reported"}}));

  const std::string snap =
      R"({"planType":"%s","primary":{"usedPercent":1,"windowDurationMins":300},"secondary":{"usedPercent":2,"windowDurationMins":10080}})";
  auto with = [&](const char* plan) {
    std::string s = snap;
    s.replace(s.find("%s"), 2, plan);
    return s;
  };
  // The limit called codex keeps the plain window names and supplies the plan; another limit's id
  // is added as a suffix, and a null entry is skipped.
  g = read("codex", R"({"id":0,"result":{}})" "\n" R"({"id":1,"result":{"rateLimitsByLimitId":{"codex":)" +
                        with("pro") + R"(,"other":)" + with("team") + R"(,"gone":null}}})" "\n");
  std::vector<std::string> names;
  for (auto& w : g.windows) names.push_back(w.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"5h", "5h_other", "7d", "7d_other"}));
  EXPECT_EQ(g.plan, "pro");

  EXPECT_EQ(read("codex", R"({"id":0,"error":{"code":-1}})" "\n").err,
            "codex app-server answered with a JSON-RPC error");
  EXPECT_EQ(read("codex", R"({"id":0,"result":{}})" "\n").err,
            "codex app-server: no rateLimits response (<nil>)");
  // The answers are complete here, so the error can only come from the failed write. The input
  // must be closed even then.
  auto failed = read("codex", answers, true);
  EXPECT_NE(failed.err, "");
  EXPECT_TRUE(failed.closed);
  auto none = read("shell", "");
  EXPECT_EQ(none.err, "no usage report for shell");
  EXPECT_TRUE(none.report);
  EXPECT_TRUE(none.closed);
}

TEST(ReportArgvTest, Commands) {
  EXPECT_EQ(ReportArgv("claude")->front(), "claude");
  EXPECT_EQ(*ReportArgv("codex"), (std::vector<std::string>{"codex", "app-server"}));
  EXPECT_FALSE(ReportArgv("shell"));
  EXPECT_FALSE(ModelsArgv("shell"));
  // Claude has no command for listing models; Models() returns a fixed list for it whatever output
  // it is given.
  EXPECT_FALSE(ModelsArgv("claude"));
  EXPECT_EQ(*ModelsArgv("antigravity"), (std::vector<std::string>{"agy", "models"}));
}

TEST(ModelsTest, PerProvider) {
  EXPECT_EQ(Models("claude", "ignored"),
            (std::vector<Model>{{"fable", "Fable", "Latest"}, {"opus", "Opus", "Latest"},
                                {"sonnet", "Sonnet", "Latest"}, {"haiku", "Haiku", "Latest"}}));
  // A hidden model is dropped, one without a display name shows its slug, and an empty slug yields
  // nothing.
  EXPECT_EQ(Models("codex", R"({"models":[{"slug":"gpt-5","visibility":"list","display_name":"GPT-5"},)"
                            R"({"slug":"hidden","visibility":"hide"},{"slug":"bare","visibility":"list"},{"slug":""}]})"),
            (std::vector<Model>{{"gpt-5", "GPT-5", "Codex"}, {"bare", "bare", "Codex"}}));
  EXPECT_TRUE(Models("codex", "{not json").empty());
  // A line counts only if it has a tab with an id before it. Both parts are trimmed, and the
  // expected group is the first word of the label.
  EXPECT_EQ(Models("antigravity", "gemini-pro\tGemini Pro\nno tab here\n\t nameless\n flash\t Flash 2 \n"),
            (std::vector<Model>{{"gemini-pro", "Gemini Pro", "Gemini"}, {"flash", "Flash 2", "Flash"}}));
  EXPECT_TRUE(Models("shell", "x").empty());
}

}  // namespace
}  // namespace kiv::provider
