// Which connection that has not sent its request gives way at the cap, and
// the log line of an episode of such closes, on a clock the test sets.
#include "api/admission.h"

#include <gtest/gtest.h>

namespace kiv::api {
namespace {

using namespace std::chrono_literals;

class Scenario {
 public:
  explicit Scenario(size_t cap) : a_(cap) {}
  // Counts connection k in at t ms (silent: nothing sent yet); the keys of
  // the connections closed to admit it.
  std::string enter(int k, bool silent, int t_ms) {
    closed_.clear();
    a_.enter(key(k), silent, [this, k] { closed_ += std::to_string(k); }, t0_ + std::chrono::milliseconds(t_ms));
    return closed_;
  }
  Admission& a() { return a_; }
  static Admission::Key key(int k) { return reinterpret_cast<Admission::Key>(static_cast<uintptr_t>(k)); }

 private:
  Admission a_;
  std::string closed_;
  Admission::Clock::time_point t0_ = Admission::Clock::now();
};

TEST(Admission, TheLongestSilentGivesWayNeverTheNewcomer) {
  struct Step {
    char op;  // 's' enter silent, 't' enter having sent bytes, 'h' heard, 'l' leave
    int key;
    int at_ms = 0;
    std::string closed = "";  // for enters: who was closed
    bool counted = true;      // for heard and leave: still counted
  };
  struct Case {
    std::string name;
    size_t cap;
    std::vector<Step> steps;
  } cases[] = {
      {"silent ones go before those that sent bytes, oldest first",
       2,
       {{'s', 1, 0}, {'s', 2, 10}, {'h', 1}, {'s', 3, 20, "2"}, {'s', 4, 30, "3"}, {'l', 3, 0, "", false},
        {'l', 1}, {'l', 4}}},
      {"with nobody silent the oldest reader goes",
       2,
       {{'t', 1, 0}, {'t', 2, 10}, {'t', 3, 20, "1"}, {'h', 1, 0, "", false}, {'l', 2}, {'l', 3}}},
      {"a cap of one still admits the newcomer", 1, {{'s', 1, 0}, {'s', 2, 0, "1"}, {'l', 2}}},
      {"near the cap, silence past its grace is closed",
       4,
       {{'s', 1, 0}, {'s', 2, 100}, {'t', 5, 150}, {'s', 3, 2050, "1"}, {'s', 4, 2100, "2"}, {'s', 6, 2200},
        {'l', 5}, {'l', 3}, {'l', 4}, {'l', 6}}},
      {"far from the cap, silence is let be", 8, {{'s', 1, 0}, {'s', 2, 60000}, {'s', 3, 120000}, {'l', 1}, {'l', 2}, {'l', 3}}},
      {"leaving makes room", 2, {{'s', 1, 0}, {'s', 2, 0}, {'l', 1}, {'s', 3, 10}, {'l', 2}, {'l', 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc(c.cap);
    for (const auto& st : c.steps) {
      SCOPED_TRACE(std::string(1, st.op) + std::to_string(st.key));
      switch (st.op) {
        case 's':
        case 't': EXPECT_EQ(sc.enter(st.key, st.op == 's', st.at_ms), st.closed); break;
        case 'h': EXPECT_EQ(sc.a().heard(Scenario::key(st.key)), st.counted); break;
        case 'l': EXPECT_EQ(sc.a().leave(Scenario::key(st.key)), st.counted); break;
      }
    }
    EXPECT_EQ(sc.a().size(), 0u);
  }
}

TEST(Admission, OneLineForEachEpisodeOfCloses) {
  Scenario sc(1);
  sc.enter(1, true, 0);
  EXPECT_FALSE(sc.a().tick());
  EXPECT_EQ(sc.enter(2, true, 10), "1");
  EXPECT_EQ(sc.enter(3, true, 20), "2");
  EXPECT_FALSE(sc.a().tick());  // closes since the last tick: still going on
  EXPECT_EQ(sc.enter(4, true, 1000), "3");
  EXPECT_FALSE(sc.a().tick());
  auto line = sc.a().tick();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("api: closed 3 connections that had not sent their request")) << *line;
  EXPECT_NE(line->find("at most 1 may be reading a request"), std::string::npos) << *line;
  EXPECT_FALSE(sc.a().tick());
  EXPECT_FALSE(sc.a().flush());

  // A new episode counts from zero; shutdown tells it unfinished.
  EXPECT_EQ(sc.enter(5, true, 5000), "4");
  line = sc.a().flush();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("api: closed 1 connections")) << *line;
}

}  // namespace
}  // namespace kiv::api
