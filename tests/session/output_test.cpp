// The pump's batching, driven exactly: a scripted chunk source and a clock
// that moves only when the source says time has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "session/output.h"

namespace kiv::session {
namespace {

using std::chrono::milliseconds;

struct FakeClock final : PumpClock {
  PumpTime t{};
  PumpTime now() override { return t; }
};

// A chunk (or the end, when `end` is set) that arrives at a given time and
// reaches the pump late_ms later (a pump kept off the processor).
struct Arrival {
  int at_ms;
  size_t bytes = 0;
  bool end = false;
  int late_ms = 0;
};

class ScriptSource final : public ChunkSource {
 public:
  ScriptSource(FakeClock& clock, std::vector<Arrival> script)
      : clock_(clock), script_(script.begin(), script.end()) {}

  Next next(PumpTime deadline, std::string& chunk, PumpTime& arrived) override {
    if (script_.empty()) {
      // Nothing more will come: only a pending timer can still fire.
      if (deadline == PumpTime::max()) return Next::end;
      clock_.t = std::max(clock_.t, deadline);
      return Next::timeout;
    }
    PumpTime at = PumpTime{} + milliseconds(script_.front().at_ms);
    if (at > deadline) {
      clock_.t = std::max(clock_.t, deadline);
      return Next::timeout;
    }
    clock_.t = std::max(clock_.t, at + milliseconds(script_.front().late_ms));
    arrived = at;
    Arrival a = script_.front();
    script_.pop_front();
    if (a.end) return Next::end;
    // Each chunk carries a running byte counter so order is checkable.
    chunk.clear();
    for (size_t i = 0; i < a.bytes; ++i) chunk += static_cast<char>('a' + (sent_++ % 26));
    return Next::chunk;
  }

 private:
  FakeClock& clock_;
  std::deque<Arrival> script_;
  size_t sent_ = 0;
};

struct Stored {
  int at_ms;
  size_t bytes;
  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stored& s) {
  return os << "{" << s.at_ms << "ms, " << s.bytes << "}";
}

struct PumpCase {
  const char* name;
  std::vector<Arrival> script;
  std::vector<Stored> pieces;
  std::vector<size_t> scanned;  // whole batches as scanned
};

// Keeps the registered test names free of the case's raw bytes.
void PrintTo(const PumpCase& c, std::ostream* os) { *os << c.name; }

class PumpBatching : public ::testing::TestWithParam<PumpCase> {};

TEST_P(PumpBatching, StoresAsTheRulesSay) {
  const auto& c = GetParam();
  FakeClock clock;
  ScriptSource src(clock, c.script);
  std::vector<Stored> pieces;
  std::vector<size_t> scanned;
  std::string all;
  PumpSink sink{
      [&](std::string_view b) { scanned.push_back(b.size()); },
      [&](std::string_view p) {
        pieces.push_back({static_cast<int>((clock.t - PumpTime{}) / milliseconds(1)), p.size()});
        all += p;
      },
  };
  runPump(src, clock, sink);
  EXPECT_EQ(pieces, c.pieces);
  EXPECT_EQ(scanned, c.scanned);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], static_cast<char>('a' + i % 26)) << "byte " << i << " out of order";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PumpBatching,
    ::testing::Values(
        PumpCase{"OneFullRead", {{0, 32768}}, {{0, 32768}}, {32768}},
        PumpCase{"OverThresholdSplitsAt32K", {{0, 32767}, {1, 7233}}, {{1, 32768}, {1, 7232}}, {40000}},
        PumpCase{"TwoHalvesMakeOneEvent", {{0, 16384}, {3, 16384}}, {{3, 32768}}, {32768}},
        PumpCase{"LoneByteAfterTenMs", {{0, 1}}, {{10, 1}}, {1}},
        // The batch is due 10 ms after its first chunk, not after its last.
        PumpCase{"SteadyTrickle", {{0, 1}, {4, 1}, {8, 1}, {12, 1}, {16, 1}}, {{10, 3}, {22, 2}}, {3, 2}},
        PumpCase{"EndFlushesAtOnce", {{0, 5}, {2, 0, true}}, {{2, 5}}, {5}},
        PumpCase{"EndWithoutOutput", {{0, 0, true}}, {}, {}},
        // A flush by size leaves no timer: the next chunk starts its own 10 ms.
        PumpCase{"SizeFlushResetsTimer", {{0, 100}, {5, 32668}, {7, 1}}, {{5, 32768}, {17, 1}}, {32768, 1}},
        // The window counts from the read, not from when the pump got to it.
        PumpCase{"LatePumpKeepsTheWindow", {{0, 1, false, 4}}, {{10, 1}}, {1}},
        // A backlog older than the window is stored at once, as one batch.
        PumpCase{"LateBacklogStoredWhole", {{0, 1, false, 12}, {1, 1}, {2, 1}}, {{12, 3}}, {3}},
        // A flush stores the whole batch, the short rest included.
        PumpCase{"ThreeFullPiecesAndRest", {{0, 98305}}, {{0, 32768}, {0, 32768}, {0, 32768}, {0, 1}},
                 {98305}}),
    [](const auto& info) { return info.param.name; });

TEST(ChunkQueue, HandsOutWhatWasQueuedBeforeTheEnd) {
  ChunkQueue q(2);
  ASSERT_TRUE(q.push("a"));
  ASSERT_TRUE(q.push("b"));
  // A third push waits for room; the consumer makes it.
  std::thread producer([&] {
    EXPECT_TRUE(q.push("c"));
    q.close();
    EXPECT_FALSE(q.push("d"));
  });
  std::string got, chunk;
  PumpTime arrived, last{};
  for (;;) {
    auto n = q.next(PumpTime::max(), chunk, arrived);
    if (n == ChunkSource::Next::end) break;
    ASSERT_EQ(n, ChunkSource::Next::chunk);
    EXPECT_GE(arrived, last) << "read times out of order";
    last = arrived;
    got += chunk;
  }
  producer.join();
  EXPECT_EQ(got, "abc");
}

TEST(ChunkQueue, TimesOutWhenNothingComes) {
  ChunkQueue q;
  std::string chunk;
  PumpTime arrived;
  EXPECT_EQ(q.next(std::chrono::steady_clock::now(), chunk, arrived), ChunkSource::Next::timeout);
}

}  // namespace
}  // namespace kiv::session
