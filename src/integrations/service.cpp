/*
 * Builds the integrations service from its state file, starts and joins its two background loops,
 * and holds the small tools the other integrations share. A state change runs on st_ under mu_,
 * and the whole state is encoded and written before the lock is released, so the file follows
 * memory in the order of the changes. Shutdown has a lock of its own, stopMu_, which covers the
 * stop flag and the thread handles.
 */
#include "integrations/service.h"

#include <fcntl.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/confined.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"

namespace kiv::integrations {

void to_json(base::ordered_json& j, const Status& s) {
  j = base::ordered_json::object();
  j["connected"] = s.connected;
  j["user"] = s.user;
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (!s.export_folder.empty()) j["export_folder"] = s.export_folder;
  if (s.one_click) j["one_click"] = true;
}

void to_json(base::ordered_json& j, const DriveFile& f) {
  j = base::ordered_json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["mime"] = f.mime;
  j["url"] = f.url;
  j["modified_at"] = f.modified_at;
}

// statePath_ is built from DataDir and not from the parameter, which has been moved from by then;
// this relies on DataDir being declared before statePath_ in the class.
Service::Service(std::string data_dir, Secrets& s, vault::Vault& v, session::Manager* mgr)
    : secrets(s),
      vault(v),
      Mgr(mgr),
      Now([] { return base::now_ms(); }),
      DataDir(std::move(data_dir)),
      statePath_(DataDir + "/integrations.json") {}

// The loops capture this, so they must be joined before any member goes away.
Service::~Service() { Stop(); }

base::Result<std::unique_ptr<Service>> Service::New(const std::string& data_dir, Secrets& secrets,
                                                    vault::Vault& vault, session::Manager* mgr) {
  std::unique_ptr<Service> s(new Service(data_dir, secrets, vault, mgr));
  // A save cut short by a kill leaves its temporary file, a whole copy of
  // the state, behind; nothing else ever removes it.
  if (auto gone = base::removeWriteFileTemps(s->statePath_); !gone)
    base::logf("integrations: {}", gone.error().message());
  else
    for (const auto& name : *gone) base::logf("integrations: removed {}, left by an interrupted save", name);
  // An absent file leaves st_ at its defaults. Any other failure yields no service at all, since a
  // later save would replace the file with a state lacking what it held.
  auto raw = base::read_file(s->statePath_);
  if (raw) {
    auto st = decode_state(*raw);
    if (!st) return std::unexpected(st.error());
    s->st_ = std::move(*st);
  } else if (!base::is(raw.error(), base::ErrNotExist)) {
    return std::unexpected(raw.error());
  }
  return s;
}

// The base is joined as it stands, so it should come without a trailing slash.
void Service::SetGoogleOAuth(std::string_view base) {
  if (base.empty()) {
    GoogleAuth = kDefaultGoogleAuth;
    GoogleToken = kDefaultGoogleToken;
    GoogleRevoke = kDefaultGoogleRevoke;
    return;
  }
  GoogleAuth = std::string(base) + "/o/oauth2/v2/auth";
  GoogleToken = std::string(base) + "/token";
  GoogleRevoke = std::string(base) + "/revoke";
}

void Service::Start() {
  std::lock_guard lk(stopMu_);
  // Once stopped, the service starts no more tasks.
  if (stopped_) return;
  // The publish loop and the pull-request watcher join here.
  tasks_.emplace_back([this] { syncLoop(); });
  tasks_.emplace_back([this] { watchPRs(); });
}

void Service::Stop() {
  {
    std::lock_guard lk(stopMu_);
    // Set under the mutex so that a waiter testing the flag under the same mutex cannot miss the
    // wake-up between its test and its wait.
    stopped_ = true;
  }
  stopCv_.notify_all();
  std::vector<std::thread> tasks;
  {
    // The handles are moved out under the lock but joined without it, because a task that needs
    // stopMu_ to finish would otherwise deadlock with the join. A repeated Stop finds nothing
    // joinable.
    std::lock_guard lk(stopMu_);
    tasks.swap(tasks_);
    tasks.push_back(std::move(ghRefresh_));
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

std::chrono::milliseconds Service::timeoutFor(size_t body_bytes, size_t limit) const {
  // Both comparisons are strict: a body of exactly 1048576 bytes with kAPILimit still gets
  // HTTPTimeout, while one byte more, or kDocLimit, gets LongHTTPTimeout.
  return body_bytes > 1048576 || limit > kAPILimit ? LongHTTPTimeout : HTTPTimeout;
}

base::Result<OutReply> Service::send(const OutRequest& req, size_t limit) {
  return perform(req, limit, timeoutFor(req.body.size(), limit));
}

base::Status Service::writePrivate(const std::string& path, std::string_view data) {
  std::string dir = base::clean_path(path);
  size_t slash = dir.rfind('/');
  // The parent folder: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (auto st = base::make_dirs(dir, 0700); !st) return st;
  return base::WriteFile(path, data, 0600);
}

base::Status Service::saveLocked() { return writePrivate(statePath_, encode_state(st_)); }

// The callback runs with mu_ held, and the mutex is not recursive, so it must not call state(),
// pendingCount() or changeState itself.
base::Status Service::changeState(const std::function<void(State&)>& change) {
  std::lock_guard lk(mu_);
  change(st_);
  return saveLocked();
}

State Service::state() {
  std::lock_guard lk(mu_);
  return st_;
}

size_t Service::pendingCount() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace kiv::integrations
