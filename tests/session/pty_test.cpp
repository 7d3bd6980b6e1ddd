// The pseudo-terminal layer and the input queue against real programs on a
// real terminal. Only what the kernel guarantees is asserted: a read may
// return any amount (about 4 KiB at most on Linux), so output is gathered
// until the expected bytes are there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "session/input_queue.h"
#include "session/output.h"
#include "session/pty.h"

namespace kiv::session {
namespace {

using namespace std::chrono_literals;

// Collects everything a terminal prints until its output ends.
class Collector {
 public:
  explicit Collector(std::shared_ptr<Pty> pty) : pty_(std::move(pty)) {
    thread_ = std::thread([this] {
      std::string buf(kReadBuffer, '\0');
      for (;;) {
        auto n = pty_->read(buf.data(), buf.size());
        std::lock_guard lk(mu_);
        if (!n) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf.data(), *n);
        cv_.notify_all();
      }
    });
  }
  ~Collector() {
    pty_->close();
    thread_.join();
  }
  // Waits until pred(output) holds or the output ends; the output then.
  template <class Pred>
  std::string wait_for(Pred pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return ended_ || pred(out_); });
    return out_;
  }
  std::string wait_end() {
    return wait_for([](const std::string&) { return false; });
  }
  std::string wait_contains(std::string_view s) {
    return wait_for([&](const std::string& o) { return o.find(s) != std::string::npos; });
  }

 private:
  std::shared_ptr<Pty> pty_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

struct Started {
  std::shared_ptr<Pty> pty;
  std::unique_ptr<base::Process> proc;
};

Started start(const std::string& script, const std::string& dir = "/", int cols = 80, int rows = 24) {
  auto opened = Pty::open(cols, rows);
  EXPECT_TRUE(opened) << opened.error().message();
  base::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
  spec.dir = dir;
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = opened->slave.get();
  spec.detach = base::Detach::Session;
  spec.controlling_tty = true;
  auto proc = base::spawn(spec);
  EXPECT_TRUE(proc) << proc.error().message();
  opened->slave.reset();
  return {std::move(opened->master), std::move(*proc)};
}

TEST(Pty, ProgramLeadsASessionOnItsOwnTerminal) {
  // /dev/tty opens only for a process with a controlling terminal; field 6
  // of /proc/<pid>/stat is the session id.
  auto s = start(
      "exec 3</dev/tty && echo ctty-ok; read -r _ _ _ _ _ sid _ </proc/$$/stat; "
      "[ \"$sid\" = \"$$\" ] && echo leader-ok; printf 'last words'");
  Collector c(s.pty);
  std::string out = c.wait_end();
  EXPECT_NE(out.find("ctty-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("leader-ok"), std::string::npos) << out;
  // What the program printed just before it ended is still read.
  EXPECT_TRUE(out.ends_with("last words")) << out;
  EXPECT_EQ(s.proc->wait(), 0);
}

TEST(Pty, OpeningATerminalNeverMakesItOurs) {
  // A session leader without a terminal (the daemon under a service
  // manager) must not acquire one by opening a pair.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setsid() < 0) _exit(2);
    auto opened = Pty::open(80, 24);
    if (!opened) _exit(3);
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    _exit(fd < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: /dev/tty opened, the pair became the controlling terminal";
}

TEST(Pty, CloseEndsABlockedReadAndLaterUse) {
  auto opened = Pty::open(80, 24);
  ASSERT_TRUE(opened);
  auto pty = opened->master;  // the slave stays open: no end of output on its own
  std::promise<bool> result;
  std::thread reader([&] {
    char buf[64];
    result.set_value(!pty->read(buf, sizeof buf).has_value());
  });
  pty->close();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << "close did not wake the reader";
  EXPECT_TRUE(fut.get());
  reader.join();
  EXPECT_FALSE(pty->write_all("x"));
  EXPECT_FALSE(pty->resize(100, 30));
  char buf[4];
  EXPECT_FALSE(pty->read(buf, sizeof buf));
}

TEST(InputQueue, FullQueueRefusesWholeMessagesAndKeepsOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-pty-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The program reads nothing until the file "go" appears.
  auto s = start("stty raw -echo && echo READY && while [ ! -e go ]; do sleep 0.01; done; exec cat",
                 dir.string());
  Collector c(s.pty);
  c.wait_contains("READY\n");
  InputQueue in(s.pty, "test", 256 << 10);

  std::string accepted;
  std::string refused;
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    std::string msg(64 << 10, static_cast<char>('A' + i));
    if (in.put(msg) == InputQueue::Put::queued) {
      accepted += msg;
    } else {
      refused = msg;
    }
  }
  ASSERT_FALSE(refused.empty()) << "the queue never filled";
  EXPECT_EQ(in.put(std::string((256 << 10) + 1, 'z')), InputQueue::Put::full);

  std::ofstream(dir / "go").put('\n');
  std::string want = "READY\n" + accepted;
  std::string out = c.wait_for([&](const std::string& o) { return o.size() >= want.size(); });
  EXPECT_TRUE(out == want) << "got " << out.size() << " bytes, want " << want.size();
  // Once drained, the queue takes input again; nothing refused shows up.
  ASSERT_EQ(in.put("END"), InputQueue::Put::queued);
  out = c.wait_contains("END");
  EXPECT_TRUE(out == want + "END");

  s.proc->signal_group(SIGKILL);
  s.proc->wait();
  std::filesystem::remove_all(dir);
}

// Keystrokes written at once by their caller (claim) and pastes queued for
// the writer: whatever the mix, the program reads every byte once, in the
// order given, also when a claimed write fills the terminal half way.
TEST(InputQueue, ClaimedWritesAndPastesKeepTheirOrder) {
  auto s = start("stty raw -echo && echo READY && exec cat");
  Collector c(s.pty);
  c.wait_contains("READY\n");
  InputQueue in(s.pty, "test");
  std::string want = "READY\n";
  int claimed = 0;
  auto key = [&](std::string bytes) {
    want += bytes;
    auto put = in.claim(bytes);
    ASSERT_NE(put, InputQueue::Put::full);
    ASSERT_NE(put, InputQueue::Put::closed);
    if (put == InputQueue::Put::claimed) {
      ++claimed;
      in.write_claimed(std::move(bytes));
    }
  };
  auto paste = [&](char fill) {
    std::string p(1 << 20, fill);
    for (size_t i = 0; i < p.size(); i += 4093) p[i] = static_cast<char>('0' + i % 10);
    want += p;
    ASSERT_EQ(in.put(std::move(p)), InputQueue::Put::queued);
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) key("k" + std::to_string(round) + "." + std::to_string(i) + ";");
    paste(static_cast<char>('a' + round));
    for (int i = 0; i < 20; ++i) key("q" + std::to_string(round) + "." + std::to_string(i) + ";");
    // A claimed message larger than the terminal takes at once.
    std::string big(256 << 10, static_cast<char>('A' + round));
    key(big);
  }
  std::string out = c.wait_for([&](const std::string& o) { return o.size() >= want.size(); });
  EXPECT_TRUE(out == want) << "got " << out.size() << " bytes, want " << want.size();
  EXPECT_GT(claimed, 0) << "no write was made by its caller";
  s.proc->signal_group(SIGKILL);
  s.proc->wait();
}

TEST(InputQueue, StopReturnsWhileTheProgramReadsNothing) {
  auto s = start("stty raw -echo && echo READY && exec sleep 600");
  Collector c(s.pty);
  c.wait_contains("READY\n");
  InputQueue in(s.pty, "test");
  // Far more than the terminal buffers: the writer is left waiting.
  ASSERT_EQ(in.put(std::string(1 << 20, 'x')), InputQueue::Put::queued);
  in.stop();
  EXPECT_EQ(in.put("y"), InputQueue::Put::closed);
  EXPECT_TRUE(s.pty->closed());
  s.proc->signal_group(SIGKILL);
  EXPECT_EQ(s.proc->wait(), -1);
}

}  // namespace
}  // namespace kiv::session
