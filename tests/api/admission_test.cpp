// Which connection gives way when connections without the token reach the
// cap or the descriptors run out, and the log line of an episode of such
// closes, on a clock the test sets.
#include "api/admission.h"

#include <gtest/gtest.h>

namespace kiv::api {
namespace {

using namespace std::chrono_literals;

class Scenario {
 public:
  explicit Scenario(size_t cap) : a_(cap) {}
  // Accepts connection k at t ms; the keys of the connections closed to
  // admit it.
  std::string accept(int k, int t_ms) {
    closed_.clear();
    a_.enter(key(k), closer(k), at(t_ms));
    return closed_;
  }
  // An accept failed for want of descriptors at t ms: who was closed, and
  // whether the accept was told it may go on.
  std::string out_of_descriptors(int t_ms) {
    closed_.clear();
    bool resumed = false;
    auto done = a_.make_room(at(t_ms), [&] { resumed = true; });
    EXPECT_EQ(done.any, resumed);
    return closed_;
  }
  bool upgrade(int k) { return a_.hand_over(key(k), key(k + 100), closer(k + 100)); }
  void rest(int k) { a_.rest(key(k), closer(k)); }
  Admission& a() { return a_; }
  static Admission::Key key(int k) { return reinterpret_cast<Admission::Key>(static_cast<uintptr_t>(k)); }

 private:
  Admission::Close closer(int k) {
    return [this, k](std::function<void()> closed) {
      closed_ += (closed_.empty() ? "" : ",") + std::to_string(k);
      if (closed) closed();
    };
  }
  Admission::Clock::time_point at(int t_ms) { return t0_ + std::chrono::milliseconds(t_ms); }

  Admission a_;
  std::string closed_;
  Admission::Clock::time_point t0_ = Admission::Clock::now();
};

// The four states of a connection without the token (silent since its
// accept, reading a header, idle after a reply to a request without it, a
// WebSocket before its hello) are one queue in the order of accept; the
// token holder is outside it.
TEST(Admission, TheEarliestWithoutTheTokenGivesWayNeverTheNewcomer) {
  struct Step {
    // 'a' accept, 'h' first byte heard, 'u' upgraded to a WebSocket (key
    // becomes key + 100), 't' token shown, 'r' a token holder's connection
    // rests between requests, 'w' its next request, 'l' the connection ends,
    // 'e' an accept failed for want of descriptors
    char op;
    int key = 0;
    int at_ms = 0;
    std::string closed = "";  // for 'a' and 'e': who was closed
    bool counted = true;      // for the others: still counted
  };
  struct Case {
    std::string name;
    size_t cap;
    std::vector<Step> steps;
  } cases[] = {
      {"whatever each is doing, the earliest-accepted goes first",
       4,
       {{'a', 1}, {'a', 2}, {'h', 2}, {'a', 3}, {'h', 3}, {'a', 4}, {'h', 4}, {'u', 4},
        // 1 is silent, 2 reads a header, 3 is idle after a 401, 104 waits for its hello
        {'a', 5, 10, "1"}, {'a', 6, 20, "2"}, {'a', 7, 30, "3"}, {'a', 8, 40, "104"},
        {'h', 1, 0, "", false}, {'t', 2, 0, "", false}, {'l', 3, 0, "", false}, {'t', 104, 0, "", false},
        {'l', 5}, {'l', 6}, {'l', 7}, {'l', 8}}},
      {"a trickled header does not push the newcomer out",
       2,
       {{'a', 1}, {'h', 1}, {'a', 2}, {'h', 2}, {'a', 3, 10, "1"}, {'a', 4, 20, "2"}, {'l', 3}, {'l', 4}}},
      {"a cap of one still admits the newcomer", 1, {{'a', 1}, {'a', 2, 0, "1"}, {'u', 2}, {'a', 3, 0, "102"}, {'l', 3}}},
      {"the token holder is outside the count and never closed at the cap",
       2,
       {{'a', 1}, {'h', 1}, {'t', 1}, {'r', 1}, {'a', 2}, {'a', 3}, {'a', 4, 10, "2"}, {'w', 1}, {'r', 1},
        {'a', 5, 20, "3"}, {'w', 1}, {'l', 4}, {'l', 5}}},
      {"an upgrade keeps its place and is closed through its new key",
       2,
       {{'a', 1}, {'h', 1}, {'a', 2}, {'u', 1}, {'a', 3, 10, "101"}, {'u', 1, 0, "", false}, {'l', 2}, {'l', 3}}},
      {"out of descriptors: the earliest without the token, then the holder idle longest, never a busy one",
       8,
       {{'a', 1}, {'t', 1}, {'r', 1}, {'a', 2}, {'t', 2}, {'r', 2}, {'a', 3}, {'t', 3}, {'a', 4}, {'h', 4}, {'a', 5},
        {'e', 0, 10, "4"}, {'e', 0, 20, "5"}, {'w', 1}, {'r', 1}, {'e', 0, 30, "2"}, {'e', 0, 40, "1"}, {'e', 0, 50, ""},
        {'w', 1, 0, "", false}, {'w', 2, 0, "", false}, {'l', 3, 0, "", false}}},
      {"near the cap, silence past its grace is closed; a header being read is let be",
       4,
       {{'a', 1, 0}, {'a', 2, 100}, {'h', 2}, {'a', 3, 150}, {'a', 4, 2050, "1"}, {'a', 5, 2200, "3"}, {'l', 2},
        {'l', 4}, {'l', 5}}},
      {"far from the cap, silence is let be",
       8,
       {{'a', 1, 0}, {'a', 2, 60000}, {'a', 3, 120000}, {'l', 1}, {'l', 2}, {'l', 3}}},
      {"leaving makes room", 2, {{'a', 1}, {'a', 2}, {'l', 1}, {'a', 3, 10}, {'l', 2}, {'l', 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc(c.cap);
    for (const auto& st : c.steps) {
      SCOPED_TRACE(std::string(1, st.op) + std::to_string(st.key));
      auto k = Scenario::key(st.key);
      switch (st.op) {
        case 'a': EXPECT_EQ(sc.accept(st.key, st.at_ms), st.closed); break;
        case 'e': EXPECT_EQ(sc.out_of_descriptors(st.at_ms), st.closed); break;
        case 'h': EXPECT_EQ(sc.a().heard(k), st.counted); break;
        case 'u': EXPECT_EQ(sc.upgrade(st.key), st.counted); break;
        case 't':
        case 'l': EXPECT_EQ(sc.a().leave(k), st.counted); break;
        case 'r': sc.rest(st.key); break;
        case 'w': EXPECT_EQ(sc.a().wake(k), st.counted); break;
      }
    }
    EXPECT_EQ(sc.a().size(), 0u);
  }
}

TEST(Admission, CapLeavesDescriptorsForEverythingElse) {
  struct Case {
    uint64_t soft_limit;
    size_t cap;
  } cases[] = {{0, 1}, {256, 1}, {257, 1}, {300, 44}, {1024, 768}, {1280, 1024}, {524288, 1024}, {UINT64_MAX, 1024}};
  for (const auto& c : cases) EXPECT_EQ(Admission::cap_for(c.soft_limit), c.cap) << c.soft_limit;
}

TEST(Admission, OneLineForEachEpisodeOfCloses) {
  Scenario sc(1);
  sc.accept(1, 0);
  EXPECT_FALSE(sc.a().tick());
  EXPECT_EQ(sc.accept(2, 10), "1");
  EXPECT_EQ(sc.accept(3, 20), "2");
  EXPECT_FALSE(sc.a().tick());  // closes since the last tick: still going on
  EXPECT_EQ(sc.out_of_descriptors(1000), "3");
  EXPECT_FALSE(sc.a().tick());
  auto line = sc.a().tick();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("api: closed 3 connections to admit newer ones (1 of them when descriptors ran out; "
                                "at most 1 may be open without having shown the token; over "))
      << *line;
  EXPECT_FALSE(sc.a().tick());
  EXPECT_FALSE(sc.a().flush());

  // A new episode counts from zero; shutdown tells it unfinished.
  sc.accept(4, 5000);
  EXPECT_EQ(sc.accept(5, 5000), "4");
  line = sc.a().flush();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("api: closed 1 connections to admit newer ones (at most 1 may")) << *line;
}

}  // namespace
}  // namespace kiv::api
