// Keeping the usage summaries fresh: the usage loop, batches of the agents'
// usage reports, and the start and stop of it all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/confined.h"
#include "base/log.h"
#include "base/process.h"
#include "provider/reports.h"
#include "session/env.h"
#include "session/profile.h"
#include "session/tasks.h"
#include "session/timers.h"
#include "session/usage.h"

namespace kiv::session {

using namespace std::chrono_literals;

void Manager::StartUsage() {
  const int64_t t = now();
  // The stored rows alone: whether each agent is installed needs the login
  // shell's search path, which the start-up does not wait for.
  if (auto profiles = readProfiles(*db, "ORDER BY provider, priority, id", {})) {
    for (const Profile& p : *profiles)
      if (p.CooldownUntil > t) cooldownTimer(p.ID, p.CooldownUntil);
  }
  {
    std::lock_guard lk(mu);
    for (auto& [id, s] : sessions) {
      std::lock_guard slk(s->mu);
      if (s->blocked > 0 && s->info.Failover && s->info.FailoverTo.empty() && !s->handoff.empty()) {
        s->failing = true;
        retryFailover(id, s->blocked);
      }
    }
  }
  loop = std::thread([this] { usageLoop(); });
}

void Manager::StopUsage() {
  bool was = false;
  if (stopped.compare_exchange_strong(was, true)) {
    connected.signal();  // wakes the loop, which sees stopped
    timers->poke();
  }
  // Confirmations, failovers and retries write to the event log and the
  // vault, which close after this returns.
  tasks->stop();
}

void Manager::usageLoop() {
  using clock = std::chrono::steady_clock;
  const auto usageEvery = UsageInterval, reportEvery = ReportInterval;
  auto nextUsage = clock::now() + usageEvery, nextReport = clock::now() + reportEvery;
  for (;;) {
    RefreshUsage();
    if (stopped.load()) return;
    bool woke = connected.wait_until(std::min(nextUsage, nextReport));
    if (stopped.load()) return;
    const auto at = clock::now();
    if (woke) {
      if (Watching() && now() - lastAsk.load() >= std::chrono::duration_cast<std::chrono::milliseconds>(reportEvery).count()) {
        lastAsk.store(now());
        AskUsage();
      }
    } else if (at >= nextReport) {
      nextReport = at + reportEvery;
      if (Watching()) AskUsage();
    }
    if (at >= nextUsage) nextUsage = at + usageEvery;
  }
}

void Manager::AskUsage() {
  bool was = false;
  if (!asking.compare_exchange_strong(was, true)) return;
  std::lock_guard lk(askMu);
  if (askTask.joinable()) askTask.join();
  askTask = std::thread([this] {
    askBatch();
    asking.store(false);
  });
}

void Manager::askBatch() {
  lastAsk.store(now());
  auto profiles = Profiles();
  if (!profiles) {
    base::logf("usage: {}", profiles.error());
    return;
  }
  for (const Profile& p : *profiles) {
    if (stopped.load()) return;
    if (p.Provider == "shell" || !p.Installed || !provider::ReportArgv(p.Provider)) continue;
    std::ignore = askProfile(p);
  }
  RefreshUsage();
}

std::pair<std::vector<provider::Window>, bool> Manager::askProfile(const Profile& p) {
  auto rep = askShared(p);
  std::lock_guard lk(umu);
  usageState& st = state(p.ID);
  if (!rep) {
    if (!st.reportFailed)
      base::logf("usage {}: the CLI's usage report could not be read, keeping the last snapshot: {}", p.ID,
                 rep.error());
    st.reportFailed = true;
    return {{}, false};
  }
  if (st.reportFailed) base::logf("usage {}: the CLI's usage report reads again", p.ID);
  st.reportFailed = false;
  for (const auto& w : rep->Windows) st.windows.insert_or_assign(w.Name, w);
  if (!rep->Plan.empty()) st.plan = rep->Plan;
  return {rep->Windows, true};
}

base::Result<provider::UsageReport> Manager::askShared(const Profile& p) {
  std::shared_future<base::Result<provider::UsageReport>> running;
  std::promise<base::Result<provider::UsageReport>> mine;
  {
    std::lock_guard lk(runs->mu);
    auto it = runs->running.find(p.ID);
    if (it != runs->running.end()) running = it->second;
    else runs->running.emplace(p.ID, mine.get_future().share());
  }
  // A second caller for the same profile takes the running report's answer.
  if (running.valid()) return running.get();
  // However the run ends, the callers that joined it get its end, and the
  // next report of the profile runs afresh.
  auto done = [&] {
    std::lock_guard lk(runs->mu);
    runs->running.erase(p.ID);
  };
  try {
    auto r = askUsage(p);
    mine.set_value(r);
    done();
    return r;
  } catch (...) {
    mine.set_exception(std::current_exception());
    done();
    throw;
  }
}

base::Result<provider::UsageReport> Manager::askUsage(const Profile& p) {
  auto argv = provider::ReportArgv(p.Provider);
  if (!argv) return base::failf_tagged(provider::ErrReport, "no usage report for {}", p.Provider);
  if (!p.ConfigDir.empty())
    if (auto st = makeDirs(p.ConfigDir, 0700); !st) return std::unexpected(st.error());
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(base::sys_error("pipe", errno));
  base::Fd inR(in[0]), inW(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(base::sys_error("pipe", errno));
  base::Fd outR(out[0]), outW(out[1]);
  base::SpawnSpec spec;
  spec.argv = *argv;
  spec.env = childEnv(dataDir, p);
  spec.dir = dataDir;
  spec.stdin_fd = inR.get();
  spec.stdout_fd = outW.get();
  spec.detach = base::Detach::ProcessGroup;
  auto proc = base::spawn(spec);
  inR.reset();
  outW.reset();
  if (!proc) return std::unexpected(proc.error());
  auto& child = **proc;
  // This thread started the report and must not end before it.
  const base::ReapGuard reapGuard(child);
  const auto deadline = std::chrono::steady_clock::now() + ReportTimeout;
  bool killed = false;
  auto killGroup = [&] {
    if (!killed) child.signal_group(SIGKILL);
    killed = true;
  };
  provider::ReportIO io{
      [&](std::string_view s) {
        while (!s.empty()) {
          ssize_t n = ::write(inW.get(), s.data(), s.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          s.remove_prefix(static_cast<size_t>(n));
        }
        return true;
      },
      [&] { inW.reset(); },
      [&](char* buf, size_t n) -> ssize_t {
        // The run's time limit ends the reading too: a child that keeps the
        // pipe open from a session of its own cannot hold the batch. So does
        // the shutdown, which waits for the limit confirmations asking here.
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0 || stopped.load()) {
            killGroup();
            return 0;
          }
          pollfd pfd{outR.get(), POLLIN, 0};
          int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return -1;
          if (r == 0) continue;
          ssize_t k = ::read(outR.get(), buf, n);
          if (k < 0 && errno == EINTR) continue;
          return k;
        }
      }};
  auto rep = provider::ReadReport(p.Provider, io);
  inW.reset();
  // The report is read; the program has a short while to leave on its own.
  auto exitBy = std::min(deadline, std::chrono::steady_clock::now() + ReportExitWait);
  while (!child.exited()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitBy - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopped.load()) {
      killGroup();
      break;
    }
    if (auto exitFd = child.exit_fd()) {
      pollfd pfd{exitFd->get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  child.wait();
  const bool shutdownKilled = child.shutdown_killed();
  if ((killed || shutdownKilled) && !rep)
    return base::failf_tagged(provider::ErrReport, "{}: killed {} ({})", (*argv)[0],
                              stopped.load() || shutdownKilled ? "at the shutdown" : "at the time limit",
                              rep.error().message());
  return rep;
}

}  // namespace kiv::session
