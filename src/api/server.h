// The daemon's HTTP and WebSocket API on the loopback interface: the routes
// under /v1/ over the sessions and the notes, the live terminal and the
// broadcasts of every change. Beast and Asio stay behind this header.
//
// Threads and locks: requests are served concurrently (I/O threads read and
// write, a worker pool runs the handlers, which may block). The set of
// WebSocket clients has one lock, taken last: the hooks installed on the
// manager and the vault run on their caller's task, some with the caller's
// locks held, and only take it to queue messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/version.h"
#include "base/error.h"

namespace kiv::session {
class Manager;
}
namespace kiv::vault {
class Vault;
}
namespace kiv::board {
class Board;
}
namespace kiv::integrations {
class Service;
}

namespace kiv::api {

class AttTokens;
class Core;
class WsConn;
struct InMsg;

class Server {
 public:
  // Builds the server: registers the routes and installs the hooks on the
  // manager (OnChange, Watching, Vault) and on the vault (OnNote, OnOCR).
  // Call before the manager's and the vault's tasks start. Fails with
  // "api: the token is empty".
  static base::Result<std::unique_ptr<Server>> New(session::Manager& mgr, vault::Vault& vault,
                                                   std::string token);
  ~Server();  // closes what is still open, then stops the I/O threads and the pools
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Attaches the integrations and adds their routes. Call once, before
  // Listen.
  void Integrate(integrations::Service& integ);

  // Binds the address ("127.0.0.1:47600", "localhost:…", "[::1]:…"; port 0
  // picks a free one) and serves on background threads; the bound port.
  // Any host but the loopback ones is refused; a header must arrive within
  // 10 s.
  base::Result<uint16_t> Listen(std::string_view addr);
  // Stops accepting, closes idle connections and waits up to `grace` for
  // requests in progress; an error when they did not finish in time.
  base::Status Shutdown(std::chrono::milliseconds grace);
  // After Shutdown: waits up to `d` for the requests still in progress to
  // be answered; whether none is left.
  bool AwaitRequests(std::chrono::milliseconds d);
  // Closes every WebSocket with 1001 "daemon shutting down" and waits for
  // their tasks and event pumps (their clean-up releases leases).
  void CloseAll();

  // Starts the board's runs of the tickets left queued; called once the
  // listener has bound, so a daemon that cannot serve starts none.
  void StartBoard();
  // Stops the board's recording of run ends and waits for the one in
  // progress; called before the event database closes.
  void StopBoard();

  // Queues one message (its JSON text) to every WebSocket client that has
  // passed hello; never waits. A client whose queue is full is dropped.
  void broadcast(const std::string& json_text);

  // Every route served, as "METHOD /pattern" (those of Integrate once it ran).
  std::vector<std::string> routes() const;

  // The attachment tokens, whose clock tests set.
  AttTokens& attachment_tokens() { return *tokens_; }

 private:
  Server(session::Manager& mgr, vault::Vault& vault, std::string token);
  void session_routes();
  void note_routes();
  void attachment_routes();
  void file_routes();
  // The folders the file routes may touch: the home folder, then every
  // session's folder and worktree, newest session first.
  std::vector<std::string> roots();
  void board_routes();
  void drive_routes();
  // The status of every integration, GitHub, Linear and its file proxy.
  void issue_routes();
  void calendar_routes();
  void publish_routes();
  void install_hooks();
  // Opens the board on the manager's database (before install_hooks).
  base::Status open_board();
  base::Status handle(const std::shared_ptr<WsConn>& c, const InMsg& m);
  void client_gone(const std::string& client_id, const std::vector<std::string>& sessions);
  // After a profile change: the whole list again, to every client.
  void broadcast_profiles();

  session::Manager& mgr_;
  vault::Vault& vault_;
  integrations::Service* integ_ = nullptr;  // set once by Integrate
  // Shared with the hooks installed on the manager and the vault: a
  // session's waiter may report a change after the server is gone (its
  // program outlives the daemon's shutdown), and then finds an idle core
  // with no clients instead of a destroyed one.
  std::shared_ptr<Core> core_;
  std::unique_ptr<AttTokens> tokens_;
  // The board lives as long as the process: the manager's change hook holds it.
  std::shared_ptr<board::Board> board_;
};

}  // namespace kiv::api
