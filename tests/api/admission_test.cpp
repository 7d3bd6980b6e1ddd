// Which connection gives way when connections without the token reach the
// cap, the connections of every kind reach their limit or the descriptors
// run out; when the next accept must wait; and the log line of an episode
// of such closes, on a clock the test sets.
#include "api/admission.h"

#include <map>

#include <gtest/gtest.h>

namespace kiv::api {
namespace {

using namespace std::chrono_literals;

class Scenario {
 public:
  // deferred: a connection closed to make room keeps its descriptor until
  // the test closes it ('d'), as a WebSocket on a busy I/O thread does.
  explicit Scenario(size_t cap, size_t open_limit = SIZE_MAX, bool deferred = false)
      : a_(cap, open_limit), deferred_(deferred) {}
  // Accepts connection k at t ms.
  void accept(int k, int t_ms) {
    slots_[k] = a_.open_slot();
    a_.enter(key(k), closer(k), at(t_ms));
  }
  // An accept failed for want of descriptors at t ms: whether a connection
  // was closed for it.
  bool out_of_descriptors(int t_ms) { return a_.make_room(at(t_ms)); }
  bool upgrade(int k) {
    bool kept = a_.hand_over(key(k), key(k + 100), closer(k + 100));
    slots_[k + 100] = std::move(slots_[k]);
    return kept;
  }
  void rest(int k) { a_.rest(key(k), closer(k)); }
  // The connection is over: counted out, its descriptor closed.
  bool end(int k) {
    bool counted = a_.leave(key(k));
    slots_.erase(k);
    return counted;
  }
  // The connection closed to make room closes its descriptor now.
  void descriptor_closed(int k) {
    auto it = pending_.find(k);
    ASSERT_NE(it, pending_.end()) << k << " was not being closed";
    auto closed = std::move(it->second);
    pending_.erase(it);
    slots_.erase(k);
    if (closed) closed();
  }
  // Whether an accept may go on at t ms; otherwise the accept is woken
  // later, or asks again at the time given (in ms, -1 for none).
  std::pair<bool, int> may_accept(int t_ms) {
    auto gate = a_.may_accept([this] { ++woken_; }, at(t_ms));
    int recheck = gate.recheck ? static_cast<int>((*gate.recheck - t0_) / 1ms) : -1;
    return {gate.go, recheck};
  }
  // The accept's wakes since the last call.
  int woken() { return std::exchange(woken_, 0); }
  // The connections closed since the last call.
  std::string closed() { return std::exchange(closed_, ""); }
  Admission& a() { return a_; }
  static Admission::Key key(int k) { return reinterpret_cast<Admission::Key>(static_cast<uintptr_t>(k)); }

 private:
  Admission::Close closer(int k) {
    return [this, k](std::function<void()> closed) {
      closed_ += (closed_.empty() ? "" : ",") + std::to_string(k);
      if (deferred_) {
        pending_[k] = std::move(closed);
        return;
      }
      slots_.erase(k);
      if (closed) closed();
    };
  }
  Admission::Clock::time_point at(int t_ms) { return t0_ + std::chrono::milliseconds(t_ms); }

  Admission a_;
  bool deferred_;
  std::map<int, Admission::Slot> slots_;
  std::map<int, std::function<void()>> pending_;
  std::string closed_;
  int woken_ = 0;
  Admission::Clock::time_point t0_ = Admission::Clock::now();
};

// The four states of a connection without the token (silent since its
// accept, reading a header, idle after a reply to a request without it, a
// WebSocket before its hello) are one queue in the order of accept; the
// token holder is outside it. A connection's first request grace is 100 ms.
TEST(Admission, WhoGivesWayAndWhenTheAcceptWaits) {
  struct Step {
    // 'a' accept; 'p' the first bytes of its request come, 'h' its first
    // request is read as far as they came; 'u' upgraded to a WebSocket (key
    // becomes key + 100); 't' token shown; 'l' the connection ends; 'r' a
    // token holder's connection rests between requests, 'w' its next
    // request; 'e' an accept failed for want of descriptors; 'd' a closed
    // connection's descriptor is closed; 'g' may the next accept go on;
    // 'k' was the waiting accept woken
    char op;
    int key = 0;
    int at_ms = 0;
    std::string closed = "";  // who was closed by this step
    bool yes = true;          // 'p', 'h', 'u', 't', 'l', 'w': still counted; 'e': closed one; 'g': may; 'k': woken
    int recheck_ms = -1;      // 'g': when to ask again
  };
  struct Case {
    std::string name;
    size_t cap;
    std::vector<Step> steps;
    size_t open_limit = SIZE_MAX;
    bool deferred = false;
  } cases[] = {
      {"those whose first request was read go first by accept, whatever each is doing; the silent one last",
       4,
       {{'a', 1}, {'a', 2}, {'h', 2}, {'a', 3}, {'h', 3}, {'a', 4}, {'h', 4}, {'u', 4},
        // 1 is silent, 2 reads a header, 3 is idle after a 401, 104 waits for its hello
        {'a', 5, 10, "2"}, {'a', 6, 20, "3"}, {'a', 7, 30, "104"}, {'a', 8, 200, "1"},
        {'h', 1, 0, "", false}, {'t', 2, 0, "", false}, {'l', 3, 0, "", false}, {'t', 104, 0, "", false},
        {'l', 5}, {'l', 6}, {'l', 7}, {'l', 8}}},
      {"a request sent late is read before those that talk can push it out",
       2,
       {{'a', 1}, {'a', 2}, {'h', 2}, {'a', 3, 150, "2"}, {'h', 3}, {'a', 4, 300, "3"}, {'h', 4}, {'a', 5, 450, "4"},
        {'p', 1}, {'h', 1}, {'a', 6, 600, "1"}, {'l', 5}, {'l', 6}}},
      {"a trickled header does not push the newcomer out",
       2,
       {{'a', 1}, {'h', 1}, {'a', 2}, {'h', 2}, {'a', 3, 10, "1"}, {'a', 4, 20, "2"}, {'l', 3}, {'l', 4}}},
      {"a cap of one still admits the newcomer",
       1,
       {{'a', 1}, {'a', 2, 100, "1"}, {'u', 2}, {'a', 3, 100, "102"}, {'l', 3}}},
      {"one that has sent nothing has its grace and one being read its bytes' time: the accept waits",
       1,
       {{'a', 1, 0}, {'a', 2, 10}, {'g', 0, 50, "", false, 100}, {'k', 0, 0, "", false},
        {'g', 0, 100, "1", false}, {'k'}, {'g', 0, 100},
        {'a', 3, 200, "2"}, {'p', 3}, {'a', 4, 400}, {'g', 0, 400, "", false}, {'h', 3, 0, "3"}, {'k'}, {'l', 4}}},
      {"the token holder is outside the count and never closed at the cap",
       2,
       {{'a', 1}, {'h', 1}, {'t', 1}, {'r', 1}, {'a', 2}, {'a', 3}, {'a', 4, 200, "2"}, {'w', 1}, {'r', 1},
        {'a', 5, 400, "3"}, {'w', 1}, {'l', 4}, {'l', 5}}},
      {"an upgrade keeps its place and is closed through its new key",
       2,
       {{'a', 1}, {'h', 1}, {'a', 2}, {'u', 1}, {'a', 3, 10, "101"}, {'u', 1, 0, "", false}, {'l', 2}, {'l', 3}}},
      {"out of descriptors: the earliest without the token, then the holder idle longest, never a busy one",
       8,
       {{'a', 1}, {'t', 1}, {'r', 1}, {'a', 2}, {'t', 2}, {'r', 2}, {'a', 3}, {'t', 3}, {'a', 4}, {'h', 4}, {'a', 5},
        {'a', 6}, {'e', 0, 10, "4"}, {'e', 0, 200, "5"}, {'w', 1}, {'r', 1}, {'e', 0, 300, "6"}, {'e', 0, 400, "2"},
        {'e', 0, 500, "1"}, {'e', 0, 600, "", false}, {'w', 1, 0, "", false}, {'w', 2, 0, "", false},
        {'l', 3, 0, "", false}, {'l', 6, 0, "", false}}},
      {"near the cap, silence past its grace is closed; a header being read is let be",
       4,
       {{'a', 1, 0}, {'a', 2, 100}, {'h', 2}, {'a', 3, 150}, {'a', 4, 2050, "1"}, {'a', 5, 2200, "3"}, {'l', 2},
        {'l', 4}, {'l', 5}}},
      {"far from the cap, silence is let be",
       8,
       {{'a', 1, 0}, {'a', 2, 60000}, {'a', 3, 120000}, {'l', 1}, {'l', 2}, {'l', 3}}},
      {"leaving makes room", 2, {{'a', 1}, {'a', 2}, {'l', 1}, {'a', 3, 10}, {'l', 2}, {'l', 3}}},
      {"one closed counts until its descriptor is closed: the next accept waits for it",
       2,
       {{'a', 1}, {'a', 2}, {'g'}, {'a', 3, 200, "1"}, {'g', 0, 200, "", false}, {'l', 2}, {'k', 0, 0, "", false},
        {'d', 1}, {'k'}, {'g', 0, 200}, {'a', 4, 200}, {'a', 5, 400, "3"}, {'a', 6, 600, "4"},
        {'g', 0, 600, "", false}, {'d', 4}, {'k', 0, 0, "", false}, {'d', 3}, {'k'}, {'l', 5}, {'l', 6}},
       SIZE_MAX,
       true},
      {"out of descriptors, the accept waits for the descriptor it was given",
       4,
       {{'a', 1}, {'a', 2}, {'e', 0, 200, "1"}, {'g', 0, 200, "", false}, {'d', 1}, {'k'}, {'l', 2}},
       SIZE_MAX,
       true},
      {"at the limit of every kind: without the token first, then the token holder's idle ones, never a busy one",
       4,
       {{'a', 1}, {'t', 1}, {'r', 1}, {'a', 2}, {'t', 2}, {'r', 2}, {'a', 3}, {'t', 3},
        // 3 is busy: a request in progress; 4 has its grace to send one
        {'a', 4, 0}, {'g', 0, 0, "", false, 100}, {'t', 4, 0, "1"}, {'k'}, {'g'}, {'w', 2},
        // read without the token, 5 goes at once; 6 sends nothing in its grace
        {'a', 5, 200}, {'h', 5, 0, "5"}, {'r', 2}, {'a', 6, 300}, {'g', 0, 350, "", false, 400},
        {'g', 0, 400, "6", false}, {'k'}, {'g', 0, 400}, {'w', 2},
        // nothing may be closed: the accept waits until a request ends
        {'a', 7, 500}, {'t', 7}, {'g', 0, 500, "", false}, {'r', 3, 0, "3"}, {'k'}, {'g', 0, 500},
        {'l', 2, 0, "", false}, {'l', 4, 0, "", false}, {'l', 7, 0, "", false}},
       3},
      {"at the limit of every kind, one without the token within its grace keeps the token holder's idle ones",
       4,
       {{'a', 1}, {'t', 1}, {'r', 1}, {'a', 2}, {'t', 2}, {'r', 2},
        // 3 sends its request late; 4 comes after it
        {'a', 3, 0}, {'a', 4, 10}, {'g', 0, 10, "", false, 100}, {'p', 3}, {'g', 0, 100, "", false},
        {'t', 3}, {'t', 4, 0, "1"}, {'k'}, {'l', 2}, {'l', 3, 0, "", false}},
       3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc(c.cap, c.open_limit, c.deferred);
    for (const auto& st : c.steps) {
      SCOPED_TRACE(std::string(1, st.op) + std::to_string(st.key));
      auto k = Scenario::key(st.key);
      switch (st.op) {
        case 'a': sc.accept(st.key, st.at_ms); break;
        case 'e': EXPECT_EQ(sc.out_of_descriptors(st.at_ms), st.yes); break;
        case 'p': EXPECT_EQ(sc.a().reading(k), st.yes); break;
        case 'h': EXPECT_EQ(sc.a().heard(k), st.yes); break;
        case 'u': EXPECT_EQ(sc.upgrade(st.key), st.yes); break;
        case 't': EXPECT_EQ(sc.a().leave(k), st.yes); break;
        case 'l': EXPECT_EQ(sc.end(st.key), st.yes); break;
        case 'r': sc.rest(st.key); break;
        case 'w': EXPECT_EQ(sc.a().wake(k), st.yes); break;
        case 'd': sc.descriptor_closed(st.key); break;
        case 'g': EXPECT_EQ(sc.may_accept(st.at_ms), std::make_pair(st.yes, st.recheck_ms)); break;
        case 'k': EXPECT_EQ(sc.woken() > 0, st.yes); break;
      }
      EXPECT_EQ(sc.closed(), st.closed);
    }
    EXPECT_EQ(sc.a().size(), 0u);
  }
}

TEST(Admission, LimitsLeaveDescriptorsForEverythingElse) {
  struct Case {
    uint64_t soft_limit;
    size_t cap, open_limit;
  } cases[] = {{0, 1, 1},           {256, 1, 1},          {257, 1, 1},
               {300, 44, 44},       {1024, 768, 768},     {1280, 1024, 1024},
               {4096, 1024, 3840},  {524288, 1024, 524032}, {UINT64_MAX, 1024, SIZE_MAX - 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(Admission::cap_for(c.soft_limit), c.cap) << c.soft_limit;
    EXPECT_EQ(Admission::open_limit_for(c.soft_limit), c.open_limit) << c.soft_limit;
  }
}

TEST(Admission, OneLineForEachEpisodeOfCloses) {
  Scenario sc(1);
  sc.accept(1, 0);
  EXPECT_FALSE(sc.a().tick());
  sc.accept(2, 100);
  sc.accept(3, 200);
  EXPECT_EQ(sc.closed(), "1,2");
  EXPECT_FALSE(sc.a().tick());  // closes since the last tick: still going on
  sc.accept(4, 1000);
  EXPECT_TRUE(sc.a().heard(Scenario::key(4)));
  EXPECT_TRUE(sc.out_of_descriptors(1000));
  EXPECT_EQ(sc.closed(), "3,4");
  EXPECT_FALSE(sc.a().tick());
  auto line = sc.a().tick();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("api: closed 4 connections to admit newer ones (1 of them to keep descriptors free; "
                                "at most 1 may be open without having shown the token; over "))
      << *line;
  EXPECT_FALSE(sc.a().tick());

  // A new episode counts from zero; shutdown tells it unfinished.
  sc.accept(5, 5000);
  EXPECT_EQ(sc.closed(), "");
  sc.accept(6, 5100);
  EXPECT_EQ(sc.closed(), "5");
  line = sc.a().flush();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("api: closed 1 connections to admit newer ones (at most 1 may")) << *line;
}

}  // namespace
}  // namespace kiv::api
