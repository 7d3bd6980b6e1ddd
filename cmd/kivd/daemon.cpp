#include "cmd/kivd/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "api/version.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/kivd/commands.h"
#include "cmd/kivd/lock.h"
#include "cmd/kivd/signals.h"
#include "cmd/kivd/token.h"
#include "cmd/kivd/paths.h"
#include "eventlog/checkpoint.h"
#include "eventlog/log.h"
#include "integrations/secrets.h"
#include "integrations/service.h"
#include "mcp/address.h"
#include "provider/limits.h"
#include "session/env.h"
#include "session/session.h"
#include "vault/ocr.h"
#include "vault/vault.h"

namespace kiv::cmd {
namespace {

constexpr std::chrono::seconds kShutdownGrace{5};
// How long requests that waited for the outside programs the shutdown
// killed have to write their failure before the connections go.
constexpr std::chrono::seconds kAnswerGrace{2};

// What the daemon built. Sessions' tasks outlive the shutdown (their agents
// keep running) and reach the log, the manager and, through its hooks, the
// API server; so none of these is destroyed before the process ends.
struct Parts {
  std::optional<DataDirLock> lock;
  std::unique_ptr<eventlog::Log> log;
  std::unique_ptr<eventlog::Checkpointer> checkpoints;
  std::unique_ptr<session::Manager> mgr;
  std::unique_ptr<vault::Vault> vault;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<integrations::Keychain> secrets;
  std::unique_ptr<integrations::Service> integ;
  std::thread capture;  // the login shell's environment
  std::thread warm;     // first uses that are slow, made beside the start
};
Parts* g_parts = nullptr;  // never freed; see Parts

// Undo steps of the objects built so far, run in reverse on a failure.
class Undo {
 public:
  void push(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The listener's end, a queue of capacity one that never blocks its writer.
class ListenerResult {
 public:
  ListenerResult() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  void put(base::Error e) {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = std::move(e);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
  }
  int fd() const { return fds_[0]; }
  std::optional<base::Error> take() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
  int fds_[2];
};

std::shared_ptr<vault::OCR> ocr_engine(const std::string& helper) {
  if (!helper.empty()) return std::make_shared<vault::Helper>(helper);
  // On Linux the engine beside the executable does not exist.
  return std::make_shared<vault::Tesseract>();
}

// Waits for a signal or the listener's end; true for a signal.
bool wait_for_stop(int signal_fd, int listener_fd) {
  pollfd p[2] = {{signal_fd, POLLIN, 0}, {listener_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // cannot wait: stop in order
    if (p[0].revents) return true;
    if (p[1].revents) return false;
  }
}

}  // namespace

base::Status check_listen_address(std::string_view addr) {
  auto hp = mcp::split_host_port(addr);
  if (!hp) return std::unexpected(hp.error());
  if (!mcp::is_loopback_host(hp->host))
    return base::fail_plain(fmt::format("refusing to listen on non-loopback address {:?}", addr));
  return {};
}

base::Status run(const DaemonConfig& cfg) {
  if (auto st = check_listen_address(cfg.addr); !st) return st;
  // A reader of standard error that goes away (kivd 2>&1 | head) must not
  // end the daemon at its next log line; the failed write is dropped.
  // Children get the default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  // Sockets, terminals and databases: the usual 1,024 runs out under load.
  base::logf("open file limit {}", base::raise_fd_limit());
  if (auto st = session::makeDirs(cfg.data_dir, 0700); !st) return st;

  g_parts = new Parts();
  Parts& p = *g_parts;
  // Before anything else touches the directory: a second daemon on it would
  // replay sessions the first one still runs and mark them interrupted.
  auto lock = DataDirLock::acquire(cfg.data_dir);
  if (!lock) return std::unexpected(lock.error());
  p.lock.emplace(std::move(*lock));

  auto token = load_token(cfg.data_dir + "/daemon.token");
  if (!token) return std::unexpected(token.error());

  // The user's start-up files may be slow: the login shell's environment is
  // captured beside the rest of the start-up and the serving, and whatever
  // needs it (a session's start, an outside program found on its PATH) waits
  // for it; the capture ends at its own time limit.
  Undo undo;
  std::promise<std::string> path_promise;
  std::promise<session::Env> env_promise;
  std::shared_future<std::string> path_later = path_promise.get_future().share();
  std::shared_future<session::Env> login_env = env_promise.get_future().share();
  // The daemon's own environment is read before its PATH becomes deferred.
  p.capture = std::thread([daemon_env = base::environ_list(), path = std::move(path_promise),
                           env = std::move(env_promise)]() mutable {
    session::Env captured = session::loginEnv(daemon_env, session::kLoginEnvLimit);
    path.set_value(session::loginPath(captured));
    env.set_value(std::move(captured));
  });
  base::defer_own_path(path_later);
  undo.push([&p] { p.capture.join(); });

  // The limit patterns' compilation is the slowest first use a session's
  // output makes; it is done now, off the road to the listener.
  p.warm = std::thread([] { std::ignore = provider::Patterns(); });
  undo.push([&p] { p.warm.join(); });

  auto log = eventlog::Log::Open(cfg.data_dir + "/events.db");
  if (!log) {
    undo.run();
    return std::unexpected(log.error());
  }
  p.log = std::move(*log);
  undo.push([&p] { (void)p.log->Close(); });
  auto ck = eventlog::Checkpointer::Start(*p.log, cfg.data_dir + "/events.db");
  if (!ck) {
    undo.run();
    return std::unexpected(ck.error());
  }
  p.checkpoints = std::move(*ck);
  undo.push([&p] { p.checkpoints->Stop(); });

  auto mgr = session::NewManager(*p.log, cfg.data_dir);
  if (!mgr) {
    undo.run();
    return std::unexpected(mgr.error());
  }
  p.mgr = std::move(*mgr);
  p.mgr->LoginEnvLater = login_env;
  p.mgr->Addr = cfg.addr;
  auto mcp_cmd_line = mcp_command(cfg.addr, cfg.data_dir);
  if (!mcp_cmd_line) {
    undo.run();
    return std::unexpected(mcp_cmd_line.error());
  }
  p.mgr->MCPCommand = *mcp_cmd_line;

  auto v = vault::Vault::Open(cfg.notes_dir, cfg.data_dir + "/index.db", ocr_engine(cfg.ocr_helper));
  if (!v) {
    undo.run();
    return std::unexpected(v.error());
  }
  p.vault = std::move(*v);
  undo.push([&p] { (void)p.vault->Close(); });

  auto server = api::Server::New(*p.mgr, *p.vault, *token);
  if (!server) {
    undo.run();
    return std::unexpected(server.error());
  }
  p.server = std::move(*server);
  // The end of a run in progress is recorded before the event database closes.
  undo.push([&p] { p.server->StopBoard(); });

  // Items of the default data directory keep the plain service name; a home
  // folder that cannot be found is no reason not to start.
  std::string default_dir;
  if (auto d = expand_home("~/.kiv")) default_dir = *d;
  p.secrets = integrations::NewSecrets(cfg.data_dir, default_dir);
  auto integ = integrations::Service::New(cfg.data_dir, *p.secrets, *p.vault, p.mgr.get());
  if (!integ) {
    undo.run();
    return std::unexpected(integ.error());
  }
  p.integ = std::move(*integ);
  p.integ->EnvLater = login_env;
  p.integ->LinearURL = cfg.linear_url;
  p.integ->LinearMCPURL = cfg.linear_mcp_url;
  p.integ->GoogleAPI = cfg.google_api_url;
  p.integ->SetGoogleOAuth(cfg.google_oauth_url);
  p.integ->Redirect = "http://" + cfg.addr + "/v1/drive/callback";
  p.server->Integrate(*p.integ);

  p.vault->Start();
  p.integ->Start();
  // Runs before the vault's close: a publish pass in progress ends first.
  undo.push([&p] { p.integ->Stop(); });
  p.mgr->StartUsage();
  // Undone right after the signals are released, before the integrations stop.
  undo.push([&p] { p.mgr->StopUsage(); });

  SignalSubscription signals;
  undo.push([&signals] { signals.release(); });

  ListenerResult listener;
  if (auto port = p.server->Listen(cfg.addr); !port) listener.put(port.error());
  else p.server->StartBoard();
  base::logf("kivd {} listening on {}, data in {}, notes in {}", api::Version, cfg.addr,
             cfg.data_dir, cfg.notes_dir);

  if (!wait_for_stop(signals.fd(), listener.fd())) {
    undo.run();
    return std::unexpected(*listener.take());
  }

  base::logf("shutting down");
  // Requests in progress get the grace to finish, outside programs they
  // start included. Then every helper still running is killed with its
  // group (git on a stuck repository, a hung agent CLI, a usage report whose
  // answer nobody will read), which also ends the requests that wait for
  // one, and none starts from here on. The sessions' programs are not
  // helpers and keep running.
  base::Status drained = p.server->Shutdown(kShutdownGrace);
  if (size_t n = base::kill_children(); n > 0) {
    base::logf("killed {} outside programs still running", n);
    // The requests that waited for them end now, with the failure: it is
    // their client's answer, so it is written before the server goes.
    if (!drained) p.server->AwaitRequests(kAnswerGrace);
  }
  p.server->CloseAll();
  undo.run();
  return drained;
}

}  // namespace kiv::cmd
