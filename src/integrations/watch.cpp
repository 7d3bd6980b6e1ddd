// The pull-request watcher: every interval it looks at the issue sessions
// of the last 72 hours that have a worktree and no pull request yet, asks
// gh for the pull request of the worktree's branch and links it to the
// session and, for a Linear issue, to the Linear issue.
#include "base/log.h"
#include "integrations/service.h"
#include "session/session.h"

namespace kiv::integrations {
namespace {

constexpr int64_t kWatchWindowMs = 72LL * 3600 * 1000;

}  // namespace

base::Status Service::linkPR(const session::Info& info) {
  auto pr = prForBranch(info.Worktree->Path, info.Worktree->Branch);
  if (!pr) return std::unexpected(pr.error());
  if (!*pr) return {};
  bool remote = false;
  if (info.Issue->Source == "linear") {
    // The session is linked only once Linear has the link, so a failure
    // here is tried again on the next pass.
    if (auto st = LinearLink(info.Issue->ID, (*pr)->url, (*pr)->title); !st) return st;
    remote = true;
  }
  auto linked = Mgr->LinkIssue(info.ID, (*pr)->url, remote);
  if (!linked) return std::unexpected(linked.error());
  return {};
}

void Service::watchPass(std::map<std::string, std::string>& errs) {
  if (!Mgr) return;
  int64_t now = Now();
  for (const auto& info : Mgr->List()) {
    if (!info.Issue || !info.Issue->PRURL.empty() || !info.Worktree) continue;
    if (now - info.CreatedAt > kWatchWindowMs) continue;
    auto st = linkPR(info);
    if (st) continue;
    std::string text = st.error().message();
    if (auto it = errs.find(info.ID); it != errs.end() && it->second == text) continue;
    errs[info.ID] = text;
    base::logf("session {}: pull request link: {}", info.ID, text);
  }
}

void Service::watchPRs() {
  std::map<std::string, std::string> errs;
  auto next = std::chrono::steady_clock::now() + PRInterval;
  for (;;) {
    {
      std::unique_lock lk(stopMu_);
      if (stopCv_.wait_until(lk, next, [this] { return stopped_; })) return;
    }
    watchPass(errs);
    // A pass that outlasted the interval is followed by one more right
    // away; the ticks it missed beyond that one are dropped.
    next += PRInterval;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
  }
}

}  // namespace kiv::integrations
