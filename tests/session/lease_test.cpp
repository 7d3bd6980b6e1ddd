// The input lease and its fences, on real sessions.
#include "eventlog/types.h"
#include "term_fixture.h"

namespace kiv::session {
namespace {

using namespace testing_term;

// The lease events of a session, as "type client fence".
std::vector<std::string> leaseEvents(const std::vector<eventlog::Event>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) {
    if (!e.Type.starts_with("lease.")) continue;
    auto p = base::parse_json(e.Payload);
    out.push_back(e.Type + " " + p->value("client_id", "") + " " + std::to_string(p->value("fence", -1)));
  }
  return out;
}

class LeaseTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    // Prints the terminal's size for every line it reads.
    auto info = startScript("stty -echo; echo ready; while read -r l; do echo \"got $l\"; stty size; done");
    ASSERT_TRUE(info) << info.error().message();
    id = info->ID;
    s = get(id);
    followUntil(id, "ready");
  }
  std::string id;
  std::shared_ptr<Session> s;
};

TEST_F(LeaseTest, GrantsStealsAndFences) {
  ASSERT_TRUE(s->Attach("A"));
  EXPECT_EQ(s->Info().Lease.Holder, "A");
  EXPECT_EQ(s->Info().Lease.Fence, 1);
  ASSERT_TRUE(s->Attach("B"));  // watches without the lease
  EXPECT_EQ(s->Info().Lease.Holder, "A");

  ASSERT_TRUE(s->Acquire("B"));
  EXPECT_EQ(s->Info().Lease.Fence, 2);
  auto stale = s->Input("A", 1, "x\n");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::is(stale.error(), ErrStaleFence));
  EXPECT_TRUE(base::is(s->Input("B", 1, "x\n").error(), ErrStaleFence));  // right holder, old fence
  ASSERT_TRUE(s->Acquire("B"));  // already the holder: nothing changes
  EXPECT_EQ(s->Info().Lease.Fence, 2);

  ASSERT_TRUE(s->Input("B", 2, "one\n"));
  EXPECT_NE(followUntil(id, "got one").find("got one"), std::string::npos);
  // Input without waiting: fenced the same way, and none while the lock is busy.
  std::string keys = "x\n";
  auto staleNow = s->TryInput("A", 2, keys);
  ASSERT_TRUE(staleNow && !*staleNow);
  EXPECT_TRUE(base::is(staleNow->error(), ErrStaleFence));
  {
    std::lock_guard busy(s->mu);
    EXPECT_FALSE(s->TryInput("B", 2, keys));
  }
  EXPECT_EQ(keys, "x\n");
  keys = "two\n";
  auto now = s->TryInput("B", 2, keys);
  ASSERT_TRUE(now && *now);
  EXPECT_NE(followUntil(id, "got two").find("got two"), std::string::npos);

  EXPECT_TRUE(base::is(s->Release("B", 1).error(), ErrStaleFence));
  EXPECT_TRUE(base::is(s->Release("A", 2).error(), ErrStaleFence));
  ASSERT_TRUE(s->Release("B", 2));
  EXPECT_EQ(s->Info().Lease.Holder, "");
  EXPECT_EQ(s->Info().Lease.Fence, 2);
  EXPECT_TRUE(base::is(s->Release("B", 2).error(), ErrStaleFence));  // free now
  ASSERT_TRUE(s->ReleaseIfHeld("A"));  // holds nothing: no event

  ASSERT_TRUE(s->Attach("C"));
  EXPECT_EQ(s->Info().Lease.Fence, 3);
  ASSERT_TRUE(s->ReleaseIfHeld("C"));

  EXPECT_EQ(leaseEvents(events(id)),
            (std::vector<std::string>{"lease.granted A 1", "lease.granted B 2", "lease.released B 2",
                                      "lease.granted C 3", "lease.released C 3"}));
  for (auto& e : events(id)) {
    if (e.Type != "lease.granted") continue;
    EXPECT_EQ(e.Payload, R"({"client_id":"A","fence":1})");  // a record: client_id first
    break;
  }
}

TEST_F(LeaseTest, ResizeReachesTheProgram) {
  ASSERT_TRUE(s->Attach("A"));
  struct Bad {
    int cols, rows;
  } bad[] = {{0, 24}, {80, 0}, {65536, 24}, {80, 65536}, {-1, -1}};
  for (auto b : bad) {
    // The size is checked before the lease: a non-holder hears "invalid size".
    auto r = s->Resize("nobody", 9, b.cols, b.rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad request: invalid size") << b.cols << "x" << b.rows;
  }
  EXPECT_TRUE(base::is(s->Resize("B", 1, 120, 40).error(), ErrStaleFence));

  ASSERT_TRUE(s->Resize("A", 1, 120, 40));
  Info i = s->Info();
  EXPECT_EQ(i.Cols, 120);
  EXPECT_EQ(i.Rows, 40);
  // Output may still be stored around it; the resize is recorded once.
  std::vector<std::string> resizes;
  for (auto& e : events(id))
    if (e.Type == "pty.resize") resizes.push_back(e.Payload);
  EXPECT_EQ(resizes, std::vector<std::string>{R"({"cols":120,"rows":40})"});
  ASSERT_TRUE(s->Input("A", 1, "size\n"));
  std::string out = followUntil(id, "40 120");
  EXPECT_NE(out.find("got size\r\n40 120\r\n"), std::string::npos) << out;
}

TEST_F(LeaseTest, HolderKeepsTheLeaseAfterTheEnd) {
  ASSERT_TRUE(s->Attach("A"));
  ASSERT_TRUE(s->Kill());
  waitDone(id);
  EXPECT_EQ(s->Info().Lease.Holder, "A");
  EXPECT_TRUE(base::is(s->Input("A", 1, "x").error(), ErrNotRunning));
  EXPECT_TRUE(base::is(s->Resize("A", 1, 100, 30).error(), ErrNotRunning));
  EXPECT_TRUE(base::is(s->Input("B", 1, "x").error(), ErrStaleFence));  // fence first, then the terminal
  EXPECT_TRUE(base::is(s->Acquire("B").error(), ErrNotRunning));
  ASSERT_TRUE(s->Attach("B"));  // replays without a lease
  EXPECT_EQ(s->Info().Lease.Holder, "A");
  ASSERT_TRUE(s->Release("A", 1));
  EXPECT_EQ(s->Info().Lease.Holder, "");
  ASSERT_TRUE(s->Attach("B"));  // free, but the session has ended
  EXPECT_EQ(s->Info().Lease.Holder, "");
  EXPECT_EQ(leaseEvents(events(id)), (std::vector<std::string>{"lease.granted A 1", "lease.released A 1"}));
}

// A client may still hold a removed session, lease and all. Its release must
// not write the session back into the log, where the next start-up would
// replay it as a session of its own.
TEST_F(LeaseTest, RemovedSessionIsNotWrittenBack) {
  ASSERT_TRUE(s->Attach("A"));
  ASSERT_TRUE(s->Kill());
  waitDone(id);
  ASSERT_TRUE(m->Remove(id));
  auto rel = s->Release("A", 1);
  ASSERT_FALSE(rel);
  EXPECT_TRUE(base::is(rel.error(), ErrSessionNotFound));
  EXPECT_TRUE(s->ReleaseIfHeld("A"));  // the client detaches as usual
  auto seqs = log->LastSeqs();
  ASSERT_TRUE(seqs);
  EXPECT_FALSE(seqs->contains(id)) << "events of the removed session are back in the log";
}

// A lease change that cannot be recorded does not happen.
TEST_F(LeaseTest, UnrecordedGrantChangesNothing) {
  ASSERT_TRUE(s->Attach("A"));
  {
    auto l = m->DB().lease();
    ASSERT_TRUE(l.exec("CREATE TRIGGER no_grants BEFORE INSERT ON events WHEN NEW.type LIKE 'lease.%' "
                       "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  }
  EXPECT_FALSE(s->Acquire("B"));
  EXPECT_FALSE(s->Release("A", 1));
  Info i = s->Info();
  EXPECT_EQ(i.Lease.Holder, "A");
  EXPECT_EQ(i.Lease.Fence, 1);
  auto before = i.LastSeq;
  EXPECT_FALSE(s->ReleaseIfHeld("A"));
  EXPECT_EQ(s->Info().LastSeq, before);
}

// The check before input and resize, in its order, on sessions without a
// terminal: headless first, then holder and fence, then the terminal.
TEST(FenceCheck, Order) {
  struct Case {
    const char* name;
    std::string mode;
    std::string holder;
    const base::Sentinel* want;
  } cases[] = {
      {"headless non-holder", "headless", "B", &ErrBadRequest},
      {"headless holder", "headless", "A", &ErrBadRequest},
      {"interactive non-holder", "interactive", "B", &ErrStaleFence},
      {"interactive holder, no terminal", "interactive", "A", &ErrNotRunning},
  };
  for (auto& c : cases) {
    Session s(nullptr, nullptr, "x");
    s.info.Mode = c.mode;
    s.info.Status = "running";
    s.info.Lease = {c.holder, 4};
    auto in = s.Input("A", 4, "x");
    ASSERT_FALSE(in) << c.name;
    EXPECT_TRUE(base::is(in.error(), *c.want)) << c.name << ": " << in.error().message();
    auto rs = s.Resize("A", 4, 80, 24);
    ASSERT_FALSE(rs) << c.name;
    EXPECT_TRUE(base::is(rs.error(), *c.want)) << c.name << ": " << rs.error().message();
  }
}

}  // namespace
}  // namespace kiv::session
