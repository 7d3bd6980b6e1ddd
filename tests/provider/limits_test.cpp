// Usage-limit messages of the agents and the reset times they quote.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/utf8.h"
#include "provider/limits.h"

namespace kiv::provider {
namespace {

// A time that does not parse fails the test and gives -1, which cannot pass for the 0 that means
// no reset time.
int64_t at(const char* rfc3339) {
  auto v = base::parse_rfc3339(rfc3339);
  EXPECT_TRUE(v) << rfc3339;
  return v.value_or(-1);
}

// The lookup is checked because ParseReset takes a null zone as the local one: a misspelt name
// would otherwise run the case in the machine's zone.
const date::time_zone* zone(const char* name) {
  auto* z = FindZone(name);
  EXPECT_NE(z, nullptr) << name;
  return z;
}

// Tuesday, 10 March 2026, 15:00:30 UTC.
constexpr const char* kNow = "2026-03-10T15:00:30Z";

// A case's name for the test list: its ASCII letters and digits, every other
// run of bytes one "_" (a leading minus "minus_"), at most max bytes; "empty"
// for none.
std::string caseName(std::string_view text, size_t max = 64) {
  std::string out;
  // Keeps a negative number's name apart from that of the same digits without a sign.
  if (text.starts_with('-')) out = "minus_";
  for (char ch : text) {
    // The cast comes first because isalnum is undefined for negative char values; the 0x80 bound
    // keeps out letters that a locale might add.
    if (std::isalnum(static_cast<unsigned char>(ch)) && static_cast<unsigned char>(ch) < 0x80) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      // Written only after a kept character, so "2 hrs, 30 mins" becomes "2_hrs_30_mins" and
      // leading punctuation leaves nothing.
      out += '_';
    }
    if (out.size() >= max) break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

// One text and the instant it must resolve to. Most rows give just these two and take the
// reference time and zone from the defaults.
struct ResetCase {
  const char* text;
  const char* want;  // RFC 3339, or nullptr for 0
  // The 30 seconds in the default matter: a span keeps them ("in 2 hours" gives 17:00:30), while a
  // clock time lands on the full minute.
  const char* now = kNow;
  const char* zone = "UTC";
};

// The table's cases run as Rules/ResetTest, so the plain TEST further down can use the name
// ResetTest without a clash.
class ResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetTest, Reads) {
  const auto& c = GetParam();
  int64_t got = ParseReset(c.text, at(c.now), zone(c.zone));
  int64_t want = c.want ? at(c.want) : 0;
  EXPECT_EQ(got, want) << c.text << " -> " << (got ? base::rfc3339_utc(got) : "0") << ", want "
                       << (c.want ? c.want : "0");
}

// At 15:00:30, "3pm" is 30 seconds past and still means today; at 15:01:30 it means tomorrow.
// "Tuesday 2pm", an hour past, moves a whole week to the 17th. A date without a year moves to 2027
// for "Jan 5", but "Mar 9 6pm", 21 hours back, stays in the past. "Feb 29" in 2026 becomes 1
// March, yet with 2027 written out it is refused. In Berlin the skipped 2:30 is read with the
// offset before the change, giving 01:30Z, and the repeated one is its first occurrence, 00:30Z.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResetTest,
    ::testing::Values(
        // epochs
        ResetCase{"1767225600", "2026-01-01T00:00:00Z"}, ResetCase{"1767225600123", "2026-01-01T00:00:00.123Z"},
        ResetCase{"1000000000", nullptr}, ResetCase{"12345678901234567890", nullptr},
        ResetCase{"-99999999999999999999", nullptr},
        // RFC 3339
        ResetCase{"2026-03-11T08:00:00Z", "2026-03-11T08:00:00Z"},
        ResetCase{"2026-03-11T08:00:00.5+01:00.", "2026-03-11T07:00:00.500Z"},
        // zones
        ResetCase{"3pm (America/New_York)", "2026-03-10T19:00:00Z"}, ResetCase{"3pm (PST)", nullptr},
        ResetCase{"3pm (Mars/Olympus)", nullptr}, ResetCase{"9:30 am UTC", "2026-03-11T09:30:00Z"},
        ResetCase{"4:15pm Z", "2026-03-10T16:15:00Z"}, ResetCase{"5pm (GMT)", "2026-03-10T17:00:00Z"},
        // spans
        ResetCase{"in 2 hours", "2026-03-10T17:00:30Z"}, ResetCase{"2 hrs, 30 mins", "2026-03-10T17:30:30Z"},
        ResetCase{"1d 2h", "2026-03-11T17:00:30Z"}, ResetCase{"in 45 mins", "2026-03-10T15:45:30Z"},
        ResetCase{"1h30m", "2026-03-10T16:30:30Z"}, ResetCase{"in 2.5h", "2026-03-10T17:30:30Z"},
        ResetCase{"0", kNow}, ResetCase{"5 months", nullptr}, ResetCase{"99999999999999999999h", nullptr},
        ResetCase{"9999999999 days", nullptr},
        // clock times and the one-minute grace
        ResetCase{"3pm", "2026-03-10T15:00:00Z"},
        ResetCase{"3pm", "2026-03-11T15:00:00Z", "2026-03-10T15:01:30Z"},
        ResetCase{"15:45", "2026-03-10T15:45:00Z"}, ResetCase{"12am", "2026-03-11T00:00:00Z"},
        ResetCase{"12:05pm", "2026-03-11T12:05:00Z"}, ResetCase{"13pm", nullptr}, ResetCase{"24:00", nullptr},
        ResetCase{"3pm", "2027-01-01T15:00:00Z", "2026-12-31T16:00:00Z"},
        // weekdays (the reference day is a Tuesday)
        ResetCase{"tue 3pm", "2026-03-10T15:00:00Z"}, ResetCase{"Tuesday 2pm", "2026-03-17T14:00:00Z"},
        ResetCase{"fri 9:00", "2026-03-13T09:00:00Z"}, ResetCase{"Mon 8:30 AM", "2026-03-16T08:30:00Z"}, ResetCase{"8:30a.m. (UTC)", "2026-03-11T08:30:00Z"},
        // dates
        ResetCase{"jan 5th, 2027 3:30 PM.", "2027-01-05T15:30:00Z"}, ResetCase{"Jan 5 2027", "2027-01-05T00:00:00Z"},
        ResetCase{"2026-03-12 18:45", "2026-03-12T18:45:00Z"}, ResetCase{"2026-03-12", "2026-03-12T00:00:00Z"},
        ResetCase{"Jan 5", "2027-01-05T00:00:00Z"}, ResetCase{"Mar 9 6pm", "2026-03-09T18:00:00Z"},
        ResetCase{"Mar 11", "2026-03-11T00:00:00Z"}, ResetCase{"Feb 29", "2026-03-01T00:00:00Z", "2026-01-10T00:00:00Z"},
        ResetCase{"Feb 29 2027", nullptr}, ResetCase{"January 5", nullptr}, ResetCase{"Feb 30", nullptr},
        ResetCase{"", nullptr}, ResetCase{"soon", nullptr}, ResetCase{"tomorrow", nullptr},
        // Europe/Berlin: 29 March 2026 skips 02:00-03:00, 25 October repeats 02:00-03:00
        ResetCase{"2:30am", "2026-03-29T01:30:00Z", "2026-03-29T00:10:00Z", "Europe/Berlin"},
        ResetCase{"2:30am", "2026-10-25T00:30:00Z", "2026-10-24T23:00:00Z", "Europe/Berlin"},
        ResetCase{"3pm", "2026-03-29T13:00:00Z", "2026-03-29T00:10:00Z", "Europe/Berlin"},
        ResetCase{"sun 3pm", "2026-03-29T13:00:00Z", "2026-03-28T12:00:00Z", "Europe/Berlin"}),
    [](const ::testing::TestParamInfo<ResetCase>& info) {
      const ResetCase& c = info.param;
      std::string name = caseName(c.text);
      // gtest needs unique names, and "3pm" is listed several times: the later ones differ only by
      // reference time or zone. string_view compares the characters, not the pointers.
      if (std::string_view(c.now) != kNow) name += "_at_" + caseName(c.now);
      if (std::string_view(c.zone) != "UTC") name += "_in_" + caseName(c.zone);
      return name;
    });

TEST(ResetTest, LocalZoneFollowsTZ) {
  // A null zone is the process's local zone as localtime_r sees it.
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  // localtime_r need not look at TZ again by itself, so the change is announced here and once more
  // after restoring.
  tzset();
  // In Tokyo the reference time is already 00:00:30 on 11 March, so the next 3pm is that day's,
  // 06:00 UTC. An ASSERT here would return early and leave TZ changed for later tests.
  EXPECT_EQ(ParseReset("3pm", at(kNow), nullptr), at("2026-03-11T06:00:00Z"));
  // An unset TZ is removed again rather than set to "", which would select UTC instead of the
  // system's zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// One screen text or log line of a provider and the Hit it must give. With a null pattern the last
// two fields are not looked at.
struct DetectCase {
  const char* provider;
  std::string text;
  // Decides some cases by itself: "status: RESOURCE_EXHAUSTED" is a hit with 1 but none with 0 or
  // -1.
  int exit;
  const char* pattern;  // nullptr: no hit
  std::string raw = "";
  const char* resets = nullptr;
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, Matches) {
  const auto& c = GetParam();
  Hit h = Detect(c.provider, c.text, c.exit, at(kNow), zone("UTC"));
  // A miss must also leave Raw empty, so no text is reported without a hit.
  if (!c.pattern) {
    EXPECT_FALSE(h.Hit) << h.Pattern;
    EXPECT_EQ(h.Raw, "");
    return;
  }
  ASSERT_TRUE(h.Hit) << c.text;
  EXPECT_EQ(h.Pattern, c.pattern);
  EXPECT_EQ(h.Raw, c.raw);
  // A hit without a readable time, as in "Try again later.", must give 0.
  EXPECT_EQ(h.ResetsAt, c.resets ? at(c.resets) : 0);
}

// Has the typographic apostrophe, where other rows have the plain one; both must match, and Raw
// must keep the one that was written.
const std::string kLimit = "You’ve hit your limit · resets 3pm (America/New_York)";

// Raw is the message without its surroundings: the "⎿" or "●" before it goes, and "press esc"
// after two spaces is cut off. More words straight after "hit your limit" make it no hit. The JSON
// event counts only when its status is "rejected", with the keys in either order, and its resetsAt
// is in seconds: 1773162000 is 17:00 UTC. The same limit message under "shell" or "nobody" finds
// nothing, so patterns belong to their provider.
INSTANTIATE_TEST_SUITE_P(
    Providers, DetectTest,
    ::testing::Values(
        DetectCase{"claude", "  ⎿  " + kLimit, -1, "hit-your-limit", kLimit, "2026-03-10T19:00:00Z"},
        DetectCase{"claude", "● You've hit your weekly limit\n", -1, "hit-your-limit",
                   "You've hit your weekly limit"},
        DetectCase{"claude", "You've hit your limit and more text", -1, nullptr},
        DetectCase{"claude", "Usage limit reached · limit resets 5pm (UTC)  press esc", 0, "usage-limit-reached",
                   "Usage limit reached · limit resets 5pm (UTC)", "2026-03-10T17:00:00Z"},
        DetectCase{"claude",
                   R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1773162000}})", -1,
                   "rate-limit-event",
                   R"("type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1773162000)",
                   "2026-03-10T17:00:00Z"},
        DetectCase{"claude",
                   R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":1773162000,"status":"rejected"}})", -1,
                   "rate-limit-event",
                   R"("type":"rate_limit_event","rate_limit_info":{"resetsAt":1773162000,"status":"rejected")",
                   "2026-03-10T17:00:00Z"},
        DetectCase{"claude", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})", -1, nullptr},
        DetectCase{"claude", "● API Error: Request rejected (429) · retry", -1, "request-rejected-429",
                   "API Error: Request rejected (429)"},
        DetectCase{"claude", "Server is temporarily limiting requests (not your usage limit)", -1, "server-limiting",
                   "Server is temporarily limiting requests"},
        // the first pattern of the list wins
        DetectCase{"claude", "Server is temporarily limiting requests\nYou've hit your limit\n", -1, "hit-your-limit",
                   "You've hit your limit"},
        DetectCase{"codex", "■ You've hit your usage limit. Upgrade to Pro or try again at 3:15 PM.", -1,
                   "usage-limit", "You've hit your usage limit. Upgrade to Pro or try again at 3:15 PM.",
                   "2026-03-10T15:15:00Z"},
        DetectCase{"codex", "You’ve hit your usage limit. Try again later.", -1, "usage-limit",
                   "You’ve hit your usage limit. Try again later."},
        DetectCase{"codex", "Your workspace is out of credits. Ask an admin.", -1, "workspace-credits",
                   "Your workspace is out of credits. Ask an admin."},
        DetectCase{"codex", "You hit your spend cap for March", -1, "spend-cap", "You hit your spend cap for March"},
        DetectCase{"codex", "stream error: exceeded retry limit, last status: 429 Too Many Requests", -1,
                   "retry-limit-429", "exceeded retry limit, last status: 429 Too Many Requests"},
        DetectCase{"antigravity", "Error: You have exhausted your quota on this model. Bye", -1, "quota-exhausted",
                   "You have exhausted your quota on this model."},
        DetectCase{"antigravity", "xx INDIVIDUAL QUOTA REACHED for gemini", -1, "individual-quota",
                   "xx INDIVIDUAL QUOTA REACHED for gemini"},
        DetectCase{"antigravity", "Your AI credits balance is too low to continue.", 0, "credits-low",
                   "Your AI credits balance is too low to continue."},
        DetectCase{"antigravity", "status: RESOURCE_EXHAUSTED", -1, nullptr},
        DetectCase{"antigravity", "status: RESOURCE_EXHAUSTED", 0, nullptr},
        DetectCase{"antigravity", "status: RESOURCE_EXHAUSTED", 1, "resource-exhausted", "status: RESOURCE_EXHAUSTED"},
        DetectCase{"shell", "You've hit your limit", 1, nullptr},
        DetectCase{"nobody", "You've hit your limit", 1, nullptr},
        DetectCase{"claude", "", -1, nullptr}),
    [](const ::testing::TestParamInfo<DetectCase>& info) {
      const DetectCase& c = info.param;
      std::string name = caseName(c.provider) + "_" + caseName(c.text);
      // Tells the RESOURCE_EXHAUSTED rows apart, which share provider and text. Since caseName
      // stops at 64 characters, new rows need to differ within them or in the exit code.
      if (c.exit >= 0) name += "_exit" + std::to_string(c.exit);
      return name;
    });

TEST(DetectTest, RawIsCutToWholeCharacters) {
  // 600 bytes of message: 500 come back; a cut inside "·" backs up to the
  // character before it, so the stored text is valid UTF-8.
  Hit plain = Detect("codex", "You hit your spend cap " + std::string(600, 'x'), -1, 0);
  ASSERT_TRUE(plain.Hit);
  // The message is 623 bytes of ASCII, so the cut falls between characters and the full limit is
  // used.
  EXPECT_EQ(plain.Raw.size(), kRawMax);
  std::string text = "You hit your spend cap ";  // 23 bytes, then "·" (2 bytes each)
  while (text.size() < 600) text += "·";
  Hit h = Detect("codex", text, -1, 0);
  ASSERT_TRUE(h.Hit);
  EXPECT_LE(h.Raw.size(), kRawMax);
  EXPECT_TRUE(base::valid_utf8(h.Raw));
  // The 23-byte start puts each "·" at an odd offset, so a cut at 500 would split the one at 499
  // and 499 bytes remain. With a start of even length the cut would fall between characters and
  // this case would no longer be tested.
  EXPECT_EQ(h.Raw.size(), kRawMax - 1);
}

}  // namespace
}  // namespace kiv::provider
