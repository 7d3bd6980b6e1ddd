// The claude and codex log collectors over log folders the tests write, at
// the machine's clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "base/clock.h"
#include "provider/logs.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zone_scope.h"

namespace kiv::provider {
namespace {

namespace fs = std::filesystem;
using kiv::testing::write_file;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

void append(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

void setAge(const fs::path& p, int64_t now, int64_t ago) {
  struct timespec ts[2];
  int64_t at = now - ago;
  ts[0].tv_sec = ts[1].tv_sec = at / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::string claudeLine(const std::string& id, int64_t at, const std::string& cwd = "/w/app",
                       const std::string& model = "opus", const std::string& type = "assistant") {
  std::string idPart = id.empty() ? "" : R"("id":")" + id + R"(",)";
  return R"({"type":")" + type + R"(","timestamp":")" + base::rfc3339_utc(at) + R"(","cwd":")" + cwd +
         R"(","message":{)" + idPart + R"("model":")" + model +
         R"(","usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":100,"cache_read_input_tokens":1000}}})" +
         "\n";
}

Row row(int64_t at, std::string project, std::string model, int64_t in, int64_t out, int64_t n) {
  return Row{base::local_day(at), std::move(project), std::move(model), in, out, n};
}

TEST(ClaudeLogsTest, CountsEachReplyOnceAcrossAppendsAndRewrites) {
  kiv::testing::TempDir tmp{"kiv-logs"};
  // Glob characters in the folder name are read as they are.
  fs::path home = tmp.path / "a[1]*?";
  fs::path log = home / "projects" / "-w-app" / "conv.jsonl";
  const int64_t now = base::now_ms();
  const int64_t t = now - kHour;
  append(log, claudeLine("m1", t) + claudeLine("m1", t) + claudeLine("s", t, "/w/app", "<synthetic>") +
                  claudeLine("u", t, "/w/app", "opus", "user") +
                  R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","message":{"id":"nousage"}})" "\n" +
                  "not json\n" + claudeLine("", t, "") + claudeLine("old", now - 9 * kDay));
  append(home / "projects" / "-w-app" / "c1" / "subagents" / "agent-1.jsonl", claudeLine("sub", t, "/w/app", "haiku"));
  Cache cache;
  Report r = claudeLogs(home.string(), now, cache);
  EXPECT_EQ(r.Rows, (std::vector<Row>{row(t, ".", "opus", 1110, 5, 1), row(t, "app", "haiku", 1110, 5, 1),
                                      row(t, "app", "opus", 1110, 5, 1)}));
  // The nine-day-old line is counted into a row of its own that the report
  // leaves out; the latest use is the newest line's.
  EXPECT_EQ(r.LastUsedAt, t);
  EXPECT_TRUE(r.Plan.empty());
  EXPECT_TRUE(r.Windows.empty());

  // An appended line and a partial one: only the complete line counts now,
  // the partial one once it is complete.
  std::string next = claudeLine("m2", t + 1000);
  append(log, next + claudeLine("m3", t + 2000).substr(0, 30));
  r = claudeLogs(home.string(), now, cache);
  EXPECT_EQ(r.Rows.back(), row(t, "app", "opus", 2220, 10, 2));
  append(log, claudeLine("m3", t + 2000).substr(30));
  r = claudeLogs(home.string(), now, cache);
  EXPECT_EQ(r.Rows.back(), row(t, "app", "opus", 3330, 15, 3));
  EXPECT_EQ(r.LastUsedAt, t + 2000);

  // A rewrite shorter than before is read again from its start.
  write_file(log, claudeLine("m9", t));
  r = claudeLogs(home.string(), now, cache);
  EXPECT_EQ(r.Rows, (std::vector<Row>{row(t, "app", "haiku", 1110, 5, 1), row(t, "app", "opus", 1110, 5, 1)}));

  // A file untouched for nine days is left and forgotten.
  setAge(log, now, 9 * kDay);
  r = claudeLogs(home.string(), now, cache);
  EXPECT_EQ(r.Rows, (std::vector<Row>{row(t, "app", "haiku", 1110, 5, 1)}));
  EXPECT_EQ(cache.files.count(log.string()), 0u);
}

TEST(ClaudeLogsTest, FifoNamedLikeALogNeverBlocks) {
  kiv::testing::TempDir tmp{"kiv-logs"};
  fs::path dir = tmp.path / "projects" / "p";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "x.jsonl").c_str(), 0600), 0);
  Cache cache;
  auto read = std::async(std::launch::async, [&] { return claudeLogs(tmp.path.string(), base::now_ms(), cache); });
  bool returned = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) {
    // A reader blocked on the pipe: a writer that comes and goes lets it
    // through, so the test fails instead of hanging.
    int fd = ::open((dir / "x.jsonl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  Report r = read.get();
  EXPECT_TRUE(returned) << "the reading waited on the pipe";
  EXPECT_TRUE(r.Rows.empty());
}

std::string codexEvent(int64_t at, const std::string& payload, const std::string& type = "event_msg") {
  return R"({"timestamp":")" + base::rfc3339_utc(at) + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string tokens(int64_t in, int64_t out) {
  return R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(in) +
         R"(,"output_tokens":)" + std::to_string(out) + "}}}";
}

std::string limits(const std::string& plan, int64_t resetSecs, double pct = 40) {
  return R"({"type":"token_count","rate_limits":{"plan_type":")" + plan +
         R"(","primary":{"used_percent":)" + std::to_string(pct) + R"(,"window_minutes":300,"resets_at":)" +
         std::to_string(resetSecs) + R"(},"secondary":{"used_percent":10,"window_minutes":10080,"resets_at":0}}})";
}

fs::path rollout(const fs::path& home, int64_t day, const std::string& name) {
  std::string d = base::local_day(day);
  return home / "sessions" / d.substr(0, 4) / d.substr(5, 2) / d.substr(8, 2) / name;
}

TEST(CodexRolloutsTest, CountsTokenDeltasAndKeepsTheNewestLiveWindows) {
  kiv::testing::TempDir tmp{"kiv-codex"};
  const int64_t now = base::now_ms();
  const int64_t t = now - 2 * kHour;
  fs::path a = rollout(tmp.path, now, "rollout-a.jsonl");
  append(a, codexEvent(t, R"({"cwd":"/src/proj"})", "session_meta") +
                codexEvent(t, R"({"model":"gpt-5"})", "turn_context") + codexEvent(t, tokens(100, 20)) +
                codexEvent(t + 1000, tokens(150, 20)) + codexEvent(t + 2000, tokens(150, 20)) +
                codexEvent(t + 3000, limits("plus", (now + kHour) / 1000)) +
                // older than the limits above: never replaces them
                codexEvent(t + 500, limits("free", (now + 2 * kHour) / 1000, 99)));
  fs::path b = rollout(tmp.path, now - kDay, "rollout-b.jsonl");
  append(b, codexEvent(t, tokens(7, 3)));
  append(rollout(tmp.path, now, "other.jsonl"), codexEvent(t, tokens(1000, 1000)));

  Cache cache;
  Report r = codexRollouts(tmp.path.string(), now, cache);
  EXPECT_EQ(r.Rows, (std::vector<Row>{row(t, "", "", 7, 3, 1), row(t, "proj", "gpt-5", 150, 20, 2)}));
  EXPECT_EQ(r.LastUsedAt, t + 1000);
  EXPECT_EQ(r.Plan, "plus");
  ASSERT_EQ(r.Windows.size(), 2u);
  EXPECT_EQ(r.Windows[0], (Window{"5h", 40, (now + kHour) / 1000 * 1000, "reported"}));
  EXPECT_EQ(r.Windows[1], (Window{"7d", 10, 0, "reported"}));

  // A newer event whose primary window has already reset leaves it out.
  append(a, codexEvent(t + 4000, limits("pro", (now - kHour) / 1000)));
  r = codexRollouts(tmp.path.string(), now, cache);
  EXPECT_EQ(r.Plan, "pro");
  ASSERT_EQ(r.Windows.size(), 1u);
  EXPECT_EQ(r.Windows[0].Name, "7d");
}

// Everything a line function leaves in a file's state, for comparing two.
std::string stateText(const fileState& s) {
  std::string out = "off " + std::to_string(s.off) + " last " + std::to_string(s.last) + " project " + s.project +
                    " model " + s.model + " totals " + std::to_string(s.totalIn) + "/" + std::to_string(s.totalOut) +
                    " plan " + s.plan + " windowAt " + std::to_string(s.windowAt) + "\n";
  for (const auto& [k, r] : s.rows)
    out += "row " + r.Day + "|" + r.Project + "|" + r.Model + " " + std::to_string(r.Input) + "/" +
           std::to_string(r.Output) + "/" + std::to_string(r.Messages) + "\n";
  for (const auto& id : std::set<std::string>(s.seen.begin(), s.seen.end())) out += "seen " + id + "\n";
  for (const auto& w : s.window)
    out += "window " + w.Name + " " + std::to_string(w.UsedPct) + " " + std::to_string(w.ResetsAt) + " " + w.Source +
           "\n";
  return out;
}

// Reads the lines with both readers of a line function and compares what
// they leave in the file's state.
void expectSameCounts(const fs::path& path, const std::vector<std::string>& lines, LineFn (*fn)(LineReader),
                      int64_t now) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(path, text);
  Cache plain, fast;
  auto want = plain.eachFile({path.string()}, now, fn(LineReader::Plain));
  auto got = fast.eachFile({path.string()}, now, fn(LineReader::Fast));
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(stateText(*got[0]), stateText(*want[0]));
  EXPECT_GT(want[0]->rows.size(), 1u);  // the lines do count
}

// The collectors pass over lines that cannot count, read claude lines in one
// pass over their bytes, and hand what that refuses to simdjson and then to
// nlohmann-json; the counts must be what nlohmann-json alone gives, on lines
// where the readers could part: repeated keys, keys in other cases, escapes,
// numbers at and beyond 64 bits, floats where integers belong, values of the
// wrong type, bytes after the object, broken text, the wanted words inside
// strings, nesting at the limit, long lines.
TEST(LogLinesTest, BothReadersCountTheSameOnOddLines) {
  kiv::testing::TempDir tmp{"kiv-logs"};
  const int64_t now = base::now_ms();
  const std::string ts = base::rfc3339_utc(now - kHour);
  const std::string u = R"("usage":{"input_tokens":10,"output_tokens":5})";
  const std::string a = R"({"type":"assistant","timestamp":")" + ts + R"(",)";
  std::vector<std::string> claude = {
      a + R"("cwd":"/w/a","message":{"id":"a1","model":"opus",)" + u + "}}",
      // repeated keys: the last counts
      R"({"type":"user","type":"assistant","timestamp":")" + ts +
          R"(","cwd":"/w/a","cwd":"/w/b","message":{"id":"a2","model":"opus","model":"sonnet",)" + u + "}}",
      // other cases: the exact key first, else the first in byte order
      R"({"TYPE":"assistant","Timestamp":")" + ts +
          R"(","Cwd":"/w/c","cWd":"/w/d","Message":{"Id":"a3","MODEL":"haiku","Usage":{"Input_Tokens":1,"input_tokens":2,"INPUT_TOKENS":3}}})",
      // escapes in keys and values
      R"({"typ\u0065":"assistant","timestamp":")" + ts +
          R"(","cwd":"/w/\u00e9\ud83d\ude00","message":{"id":"a\"4","model":"o\/pus",)" + u + "}}",
      // numbers at the edges of 64 bits, floats, strings and nulls as counts
      a + R"("cwd":"/w/n","message":{"id":"a5","model":"m","usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775808,"cache_creation_input_tokens":-9223372036854775808,"cache_read_input_tokens":1}}})",
      a + R"("cwd":"/w/n","message":{"id":"a6","model":"m","usage":{"input_tokens":18446744073709551616,"output_tokens":-9223372036854775809,"cache_creation_input_tokens":12.9,"cache_read_input_tokens":-0}}})",
      a + R"("cwd":"/w/n","message":{"id":"a7","model":"m","usage":{"input_tokens":"10","output_tokens":null,"cache_read_input_tokens":1e3,"cache_creation_input_tokens":1e19}}})",
      // the wrong types where objects and texts belong
      a + R"("cwd":7,"message":{"id":8,"model":"m",)" + u + "}}",
      a + R"("message":{"id":"a9","model":"m","usage":[1]}})",
      a + R"("message":"text"})",
      // bytes after the object, white space around it, broken lines
      a + R"("message":{"id":"b1","model":"m",)" + u + "}} {}",
      a + R"("message":{"id":"b2","model":"m",)" + u + "}}" + std::string(1, '\0'),
      " \t" + a + R"("message":{"id":"b3","model":"m",)" + u + "}}\v ",
      a + R"("message":{"id":"b4","model":"m",)" + u + "}",
      a + "\"message\":{\"id\":\"b5\xff\",\"model\":\"m\"," + u + "}}",
      a + R"("message":{"id":"b6\ud800","model":"m",)" + u + "}}",
      std::string(2000, '[') + std::string(2000, ']'),
      R"({"deep":)" + std::string(1100, '[') + std::string(1100, ']') + R"(,"type":"assistant","timestamp":")" + ts +
          R"(","message":{"id":"b7","model":"m",)" + u + "}}",
      a + R"("message":{"id":"b8","model":"m","usage":{"input_tokens":1e400}}})",
      R"({"type":"assistant","timestamp":"yesterday","message":{"id":"b9","model":"m",)" + u + "}}",
      // the same id again is not counted twice
      a + R"("cwd":"/w/a","message":{"id":"a1","model":"opus",)" + u + "}}",
      // nesting at the limit of what is read, and one level beyond it
      R"({"deep":)" + std::string(63, '[') + std::string(63, ']') + "," + a.substr(1) +
          R"("message":{"id":"c1","model":"m",)" + u + "}}",
      R"({"deep":)" + std::string(64, '[') + std::string(64, ']') + "," + a.substr(1) +
          R"("message":{"id":"c2","model":"m",)" + u + "}}",
      // the keys and values inside strings and in nested objects of other lines
      R"({"type":"user","timestamp":")" + ts +
          R"(","content":"{\"type\":\"assistant\",\"message\":{\"id\":\"c3\",\"usage\":{}}}"})",
      R"({"type":"user","timestamp":")" + ts + R"(","result":)" + a + R"("message":{"id":"c4","model":"m",)" + u +
          "}}}",
      R"({"type":"user","timestamp":")" + ts + R"(","text":"assistant usage"})",
      // escaped quotes, and the type itself escaped
      a + R"("cwd":"/w/\"q\"/e\"","message":{"id":"c5\"","model":"o\"pus",)" + u + "}}",
      R"({"type":"\u0061ssistant","timestamp":")" + ts + R"(","message":{"id":"c6","model":"m",)" + u + "}}",
      // CRLF endings, bytes that are not UTF-8 outside the keys read, and
      // valid UTF-8 there
      a + R"("message":{"id":"c7","model":"m",)" + u + "}}\r",
      a + R"("message":{"id":"c8","model":"m",)" + u + ",\"content\":\"\xc3\x28\"}}",
      a + R"("message":{"id":"c9","model":"m",)" + u + ",\"content\":\"\xc3\xa9\xe2\x82\xac\"}}",
      // lines longer than the fast reader takes, and longer than any line read
      a + R"("message":{"id":"d1","model":"long",)" + u + R"(,"content":")" + std::string(1536 << 10, 'x') + "\"}}",
      a + R"("message":{"id":"d2","model":"long",)" + u + R"(,"content":")" + std::string(5 << 20, 'x') + "\"}}",
  };
  // A field the line functions pass over, written every way that a reader
  // could take where nlohmann-json refuses it, or the other way round.
  const std::vector<std::string> extras = {
      // text: escapes, control characters, UTF-8 and what is not
      R"("x":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"("x":"\x")", R"("x":"\u12")", R"("x":"\udc00")",
      R"("x":"\ud800\u0041")", "\"x\":\"a\tb\"", "\"x\":\"\xf0\x9f\x98\x80\xe2\x82\xac\"",
      "\"x\":\"\xc0\xaf\"", "\"x\":\"\xed\xa0\x80\"", "\"x\":\"\xf4\x90\x80\x80\"",
      "\"x\":\"\xe2\x82\"", "\"x\":\"\x7f\"",
      // numbers
      R"("x":-0.5e-3)", R"("x":1E+99)", R"("x":1e-400)", R"("x":1e400)", "\"x\":1" + std::string(400, '0'),
      R"("x":01)", R"("x":1.)", R"("x":.5)", R"("x":-)", R"("x":1e)", R"("x":+1)", R"("x":0x10)",
      // literals, nesting and separators
      R"("x":true,"y":false,"z":null)", R"("x":tru)", R"("x":True)", R"("x":{},"y":[],"z":[1,[2,{"a":null}],true])",
      R"("x":[1,])", R"("x":{"a":1,})", R"("x":[1 2])", R"("x":{"a" 1})", R"("x":1,,"y":2)",
      " \t\"x\" \r: [ 1 , { } ] ", R"("con\u0074ent":1)", R"("Message":{"id":"shadowed"})",
      R"("message":{"id":"earlier","model":"m","usage":{"input_tokens":7}},"MESSAGE":{})",
  };
  for (size_t i = 0; i < extras.size(); ++i)
    claude.push_back(a + extras[i] + R"(,"message":{"id":"e)" + std::to_string(i) + R"(","model":"m",)" + u + "}}");
  // Counts written every way.
  for (const char* n : {"-0", "1.0", "1e2", "0123", "999999999999999999", "9999999999999999999", "-999999999999999999",
                        "\"7\"", "null", "[1]", "{}", "1.5e3", "-1"})
    claude.push_back(a + R"("message":{"id":"n)" + std::string(n) + R"(","model":"m","usage":{"input_tokens":)" + n +
                     R"(,"cache_read_input_tokens":1,"OUTPUT_TOKENS":2,"output_tokens":3,"Output_Tokens":4}}})");
  // Times on other days, out of order, and either side of local midnights.
  const int64_t midnight = base::local_midnight(now);
  for (int64_t at : {now - 2 * kDay, now - kHour, midnight - 1, midnight, now - 30 * kHour, now - 3 * kDay - 1,
                     midnight - kDay, midnight - kDay - 1})
    claude.push_back(R"({"type":"assistant","timestamp":")" + base::rfc3339_utc(at) + R"(","message":{"id":"t)" +
                     std::to_string(at) + R"(","model":"m",)" + u + "}}");
  const std::string tc = R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count",)";
  const std::vector<std::string> codex = {
      R"({"type":"session_meta","payload":{"cwd":"/w/x","Cwd":"/w/y"}})",
      R"({"type":"turn_context","payload":{"MODEL":"gpt","Model":"gpt-5"}})",
      tc + R"("info":{"total_token_usage":{"input_tokens":100,"output_tokens":20}}}})",
      tc + R"("info":{"total_token_usage":{"input_tokens":150.7,"output_tokens":"x"}}}})",
      tc + R"("info":{"total_token_usage":{"input_tokens":18446744073709551615,"output_tokens":30}}}})",
      tc + R"("rate_limits":{"plan_type":"plus","primary":{"used_percent":40,"window_minutes":300,"resets_at":1},)" +
          R"("secondary":{"used_percent":12.5,"window_minutes":10080,"resets_at":99999999999},"Primary":{}}}})",
      tc + R"("rate_limits":{"plan_type":7,"primary":{"used_percent":18446744073709551615,"window_minutes":"5","resets_at":1e30}}}})",
      tc + R"("rate_limits":{"secondary":{"used_percent":-0.0,"window_minutes":90,"resets_at":-5}}}})",
      R"({"type":"turn_context","payload":{"model":"o3"}})",
      tc + R"("info":{"total_token_usage":{"input_tokens":400,"output_tokens":50}}}})",
      R"({"type":"session_meta","payload":7})",
      // the type escaped, the value inside a string, nesting beyond the limit
      R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_c\u006funt","info":{"total_token_usage":{"input_tokens":500,"output_tokens":60}}}})",
      R"({"type":"response_item","payload":{"text":"token_count session_meta turn_context"}})",
      R"({"deep":)" + std::string(64, '[') + std::string(64, ']') + "," + tc.substr(1) +
          R"("info":{"total_token_usage":{"input_tokens":900,"output_tokens":90}}}})",
  };
  struct Case {
    const char* name;
    fs::path path;
    const std::vector<std::string>& lines;
    LineFn (*fn)(LineReader);
  } cases[] = {
      {"claude", tmp.path / "claude.jsonl", claude, claudeLineFn},
      {"codex", tmp.path / "codex.jsonl", codex, codexLineFn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameCounts(c.path, c.lines, c.fn, now);
  }
}

// The fast reader remembers the span of a local day; the days must still be
// the ones each instant has where clocks change: at 02:00 (Berlin), at local
// midnight, so that a date comes back (Santiago), and by half hours.
TEST(LogLinesTest, BothReadersFindTheSameDaysAcrossClockChanges) {
  kiv::testing::TempDir tmp{"kiv-logs"};
  const int64_t now = base::now_ms();
  const std::string u = R"("usage":{"input_tokens":10,"output_tokens":5})";
  std::vector<std::string> lines;
  for (const char* from : {"2026-03-27T00:00:00Z", "2026-04-03T00:00:00Z", "2026-09-04T00:00:00Z",
                           "2026-10-23T00:00:00Z"}) {
    const int64_t start = *base::parse_rfc3339(from);
    for (int64_t at = start; at < start + 4 * kDay; at += kHour / 3)
      for (int64_t t : {at, at - 1})
        lines.push_back(R"({"type":"assistant","timestamp":")" + base::rfc3339_utc(t) + R"(","message":{"id":"t)" +
                        std::to_string(t) + R"(","model":"m",)" + u + "}}");
    // and back to an earlier day of the span
    lines.push_back(R"({"type":"assistant","timestamp":")" + base::rfc3339_utc(start + kHour) +
                    R"(","message":{"model":"m",)" + u + "}}");
  }
  for (const char* zone : {"Europe/Berlin", "America/Santiago", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(zone);
    kiv::testing::ZoneScope z{zone};
    expectSameCounts(tmp.path / "claude.jsonl", lines, claudeLineFn, now);
  }
}

// Counts come from files anyone can write. A count read below 0 is none,
// and every sum stops at 2^63 - 1 rather than wrapping: a line's own (the
// claude input and cache counts), a row's over lines, a codex conversation's
// differences, and merge's across files. Each case is read by both line
// readers, and its lines are written so that the fast one takes each of its
// paths: counts of up to 18 digits by its one-pass scan, longer ones by
// simdjson, lines over a MiB by nlohmann-json.
TEST(LogLinesTest, CountsNeverGoBelowZeroNorWrap) {
  kiv::testing::TempDir tmp{"kiv-logs"};
  const int64_t now = base::now_ms();
  const int64_t t = now - kHour;
  const std::string ts = base::rfc3339_utc(t);
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  const std::string big = "999999999999999999";  // 18 digits: a tenth of the limit
  const std::string pad = R"("content":")" + std::string((1 << 20) + 100, 'x') + R"(",)";
  auto claude = [&](const std::string& id, const std::string& in, const std::string& out, const std::string& creation,
                    const std::string& read, const std::string& extra = "") {
    return R"({"type":"assistant","timestamp":")" + ts + R"(",)" + extra + R"("cwd":"/w/p","message":{"id":")" + id +
           R"(","model":"m","usage":{"input_tokens":)" + in + R"(,"output_tokens":)" + out +
           R"(,"cache_creation_input_tokens":)" + creation + R"(,"cache_read_input_tokens":)" + read + "}}}";
  };
  auto codex = [&](const std::string& in, const std::string& out, const std::string& extra = "") {
    return R"({"timestamp":")" + ts + R"(",)" + extra + R"("type":"event_msg","payload":{"type":"token_count",)" +
           R"("info":{"total_token_usage":{"input_tokens":)" + in + R"(,"output_tokens":)" + out + "}}}}";
  };
  std::vector<std::string> quickRow;
  for (int i = 0; i < 10; ++i) quickRow.push_back(claude("q" + std::to_string(i), big, big, "0", "0"));
  // Totals that fall (a count read below 0) and rise again: each rise is
  // a difference to add.
  auto codexRises = [&](const std::string& extra) {
    return std::vector<std::string>{codex("-5", "10", extra), codex(max, "20", extra), codex("0", "30", extra),
                                    codex(max, "40", extra)};
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    LineFn (*fn)(LineReader);
    std::vector<std::vector<std::string>> files;  // the lines of each file
    int64_t input, output, messages;
  } cases[] = {
      {"claude, counts below zero", claudeLineFn, {{claude("n", "-5", "-7", "3", "-1")}}, 3, 0, 1},
      {"claude, a row of 18-digit counts", claudeLineFn, {quickRow}, kMax, kMax, 10},
      {"claude, one line's input and cache counts", claudeLineFn, {{claude("l", max, max, "100", "1000")}}, kMax, kMax,
       1},
      {"claude, one long line's", claudeLineFn, {{claude("l", max, max, "100", "1000", pad)}}, kMax, kMax, 1},
      {"claude, across files", claudeLineFn, {{claude("f", max, "1", "0", "0")}, {claude("f", max, "1", "0", "0")}},
       kMax, 2, 2},
      {"codex, totals that fall and rise", codexLineFn, {codexRises("")}, kMax, 40, 4},
      {"codex, long lines", codexLineFn, {codexRises(pad)}, kMax, 40, 4},
      {"codex, across files", codexLineFn, {{codex(max, "1")}, {codex(max, "1")}}, kMax, 2, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& lines : c.files) {
      std::string text;
      for (const auto& l : lines) text += l + "\n";
      paths.push_back((tmp.path / ("f" + std::to_string(n++) + ".jsonl")).string());
      write_file(paths.back(), text);
    }
    for (LineReader reader : {LineReader::Plain, LineReader::Fast}) {
      SCOPED_TRACE(std::string(c.name) + (reader == LineReader::Plain ? ", plain" : ", fast"));
      Cache cache;
      Report r = merge(cache.eachFile(paths, now, c.fn(reader)), now);
      std::string project = c.fn == claudeLineFn ? "p" : "", model = c.fn == claudeLineFn ? "m" : "";
      ASSERT_EQ(r.Rows.size(), 1u);
      EXPECT_EQ(r.Rows[0], row(t, project, model, c.input, c.output, c.messages))
          << "input " << r.Rows[0].Input << ", output " << r.Rows[0].Output << ", messages " << r.Rows[0].Messages;
    }
  }
}

TEST(MinutesNameTest, Names) {
  struct Case {
    int64_t minutes;
    const char* name;
  } cases[] = {{-5, "current"}, {0, "current"}, {1440, "1d"}, {10080, "7d"}, {300, "5h"}, {60, "1h"}, {90, "90m"}, {1, "1m"}};
  for (auto& c : cases) EXPECT_EQ(minutesName(c.minutes), c.name) << c.minutes;
}

}  // namespace
}  // namespace kiv::provider
