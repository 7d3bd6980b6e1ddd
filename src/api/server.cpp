/*
 * Connects the session manager, the vault and the board with the WebSocket clients held by Core.
 * Messages from clients come in through ws_handler, and handle turns them into calls on a session.
 * Changes travel the other way: hooks on the manager, the vault and the board build a JSON text
 * and give it to Core to broadcast. New sets all this up in a fixed order, while listening and
 * shutdown pass straight to Core.
 */
#include "api/server.h"

#include "api/att_tokens.h"
#include "api/core.h"
#include "api/errors.h"
#include "api/ws_conn.h"
#include "api/ws_pump.h"
#include "base/json.h"
#include "board/board.h"
#include "base/log.h"
#include "session/usage.h"
#include "session/profile.h"
#include "session/session.h"
#include "vault/vault.h"

namespace kiv::api {
namespace {

// A session as an event pump follows it.
class SessionFollowed : public Followed {
 public:
  // Shares ownership, so the session object stays alive while a pump follows it.
  explicit SessionFollowed(std::shared_ptr<session::Session> s) : s_(std::move(s)) {}
  std::string id() override { return s_->ID(); }
  base::Result<std::vector<eventlog::Event>> events(int64_t after, int64_t limit, int64_t max_bytes) override {
    return s_->Events(after, limit, max_bytes);
  }
  Subscription subscribe(std::function<void()> notify) override {
    auto sub = s_->Subscribe(std::move(notify));
    // The callback holds its own copy of sub.wake, since sub ends with this call.
    return Subscription{[w = sub.wake] { return w->take(); }, std::move(sub.cancel)};
  }
  LeaseNow lease() override {
    // One Info call gives both values, so holder and fence belong to the same reading.
    auto info = s_->Info();
    return LeaseNow{info.Lease.Holder, info.Lease.Fence};
  }
  std::optional<base::Status> try_input(std::string_view client, int64_t fence, std::string& data) override {
    // An empty result makes WsConn pass the message to the ordinary handler on the pool.
    return s_->TryInput(client, fence, data);
  }

 private:
  std::shared_ptr<session::Session> s_;
};

// Terminal sizes travel as JSON integers of any size; one that an int
// cannot hold is as invalid as 0.
int size_arg(int64_t v) { return v < 1 || v > 65535 ? 0 : static_cast<int>(v); }

}  // namespace

Server::Server(session::Manager& mgr, vault::Vault& vault, std::string token)
    : mgr_(mgr),
      vault_(vault),
      core_(std::make_shared<Core>(std::move(token))),
      tokens_(std::make_unique<AttTokens>()) {}

// Event pumps are subscribed to sessions that outlive the server; they are
// ended (and unsubscribed) before the threads they post to stop.
Server::~Server() {
  core_->close_all();
  core_->stop();
}

base::Result<std::unique_ptr<Server>> Server::New(session::Manager& mgr, vault::Vault& vault,
                                                  std::string token) {
  if (token.empty()) return base::fail_plain("api: the token is empty");
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> s(new Server(mgr, vault, std::move(token)));
  s->session_routes();
  s->note_routes();
  s->attachment_routes();
  s->file_routes();
  // Must precede install_hooks, whose OnChange lambda copies board_: installed earlier, it would
  // keep a null pointer. A failure here leaves no hooks behind.
  if (auto st = s->open_board(); !st) return std::unexpected(st.error());
  s->install_hooks();
  s->board_routes();
  return s;
}

base::Result<uint16_t> Server::Listen(std::string_view addr) { return core_->listen(addr); }

base::Status Server::Shutdown(std::chrono::milliseconds grace) { return core_->shutdown(grace); }

bool Server::AwaitRequests(std::chrono::milliseconds d) { return core_->await_requests(d); }

void Server::CloseAll() { core_->close_all(); }

std::vector<std::string> Server::routes() const { return core_->router().patterns(); }

void Server::StartBoard() { board_->Start(); }

void Server::StopBoard() { board_->Stop(); }

void Server::broadcast(const std::string& json_text) { core_->broadcast(ws_message(json_text)); }

void Server::install_hooks() {
  // These three capture the server itself: Core calls them for its connections, and the destructor
  // closes those before the members go.
  core_->ws_handler = [this](const std::shared_ptr<WsConn>& c, const InMsg& m) { return handle(c, m); };
  core_->on_join = [this] { mgr_.ClientConnected(); };
  core_->on_leave = [this](const std::string& client, const std::vector<std::string>& sessions) {
    client_gone(client, sessions);
  };

  std::shared_ptr<Core> core = core_;
  mgr_.Vault = &vault_;
  mgr_.Watching = [core] { return core->watching(); };
  // Clients learn of a session change before the board reacts to it.
  mgr_.OnChange = [core, board = board_](const session::Info& info) {
    base::ObjectWriter w;
    w.raw("session", session::info_json(info));
    w.field("t", "session");
    core->broadcast(ws_message(w.finish()));
    board->SessionChanged(info);
  };

  mgr_.OnUsage = [core](const std::vector<session::Usage>& list) {
    base::ordered_json usage = base::ordered_json::array();
    for (const auto& u : list) usage.push_back(u);
    core->broadcast(ws_message(base::dump(base::ordered_json{{"t", "usage"}, {"usage", std::move(usage)}})));
  };
  mgr_.OnNotify = [core](const session::Notify& n) {
    base::json m{{"kind", n.Kind}, {"profile", n.Profile}, {"t", "notify"}, {"text", n.Text}};
    core->broadcast(ws_message(base::dump(m)));
  };

  vault_.OnNote = [core](const vault::NoteEvent& e) {
    base::json m;
    m["t"] = "note";
    m["path"] = e.Path;
    m["etag"] = e.Etag;
    m["change"] = e.Change;
    // Left out when empty, so clients must treat the key as optional.
    if (!e.From.empty()) m["from"] = e.From;
    core->broadcast(ws_message(base::dump(m)));
  };
  vault_.OnOCR = [core](const vault::OCREvent& e) {
    base::json m;
    m["t"] = "ocr";
    m["name"] = e.Name;
    m["status"] = e.Status;
    if (!e.Reason.empty()) m["reason"] = e.Reason;
    core->broadcast(ws_message(base::dump(m)));
  };
}

base::Status Server::open_board() {
  std::shared_ptr<Core> core = core_;
  // The message only says that the board changed; it carries none of its content.
  auto b = board::Board::Open(mgr_, [core] { core->broadcast(ws_message(R"({"t":"board"})")); });
  if (!b) return std::unexpected(b.error());
  board_ = std::move(*b);
  board_->Host = core_->host;
  return {};
}

base::Status Server::handle(const std::shared_ptr<WsConn>& c, const InMsg& m) {
  // Each message type needs an existing session. An error returned from here reaches the client as
  // an error message through WsConn.
  auto got = mgr_.Get(m.session_id);
  if (!got) return base::fail(got.error());
  auto& s = *got;
  const std::string& client = c->id();
  if (m.t == "attach") {
    // Comes before the pump is made, so a refused attach starts none. Attaching again to the same
    // session replaces the earlier pump.
    if (auto st = s->Attach(client); !st) return st;
    c->attach(std::make_shared<SessionFollowed>(s), m.last_seq);
    return {};
  }
  if (m.t == "detach") {
    c->detach(m.session_id);
    return s->ReleaseIfHeld(client);
  }
  if (m.t == "input") return s->Input(client, m.fence, m.data);
  // size_arg turns sizes outside 1 to 65535 into 0; a plain cast to a 32-bit int would make
  // 4294967376 pass as 80.
  if (m.t == "resize") return s->Resize(client, m.fence, size_arg(m.cols), size_arg(m.rows));
  if (m.t == "acquire") return s->Acquire(client);
  if (m.t == "release") return s->Release(client, m.fence);
  return base::fail(session::ErrBadRequest);
}

// Runs from WsConn::end on a pool thread, with the sessions still attached at that time. A failed
// release is logged and the loop goes on, so one session does not keep the others from being
// released.
void Server::client_gone(const std::string& client, const std::vector<std::string>& sessions) {
  for (const auto& id : sessions) {
    auto s = mgr_.Get(id);
    if (!s) continue;  // removed meanwhile
    if (auto st = (*s)->ReleaseIfHeld(client); !st)
      base::logf("session {}: release on close: {}", id, st.error().message());
  }
}

void Server::broadcast_profiles() {
  // If the list cannot be read, nothing is sent and clients keep what they have.
  auto ps = mgr_.Profiles();
  if (!ps) return;
  base::ordered_json list = base::ordered_json::array();
  for (const auto& p : *ps) list.push_back(p);
  base::ordered_json m;
  m["profiles"] = std::move(list);
  m["t"] = "profiles";
  broadcast(base::dump(m));
}

}  // namespace kiv::api
