// The server's machinery, shared by the HTTP connections, the WebSocket
// clients and their event pumps. Internal to kiv_api: it brings in Asio.
//
// Threads: a few I/O threads run the io_context; every connection works on
// its own strand; blocking work goes to the worker pool and resumes on the
// strand. Locks: `mu` (the set of joined WebSocket clients) is a leaf lock,
// taken last and never held while waiting; `conns_mu` guards the registry of
// connections used at shutdown and is never held while taking `mu`.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "api/admission.h"
#include "api/router.h"
#include "api/worker_pool.h"
#include "base/error.h"

namespace kiv::api {

class WsConn;
class HttpConn;
class Listener;

// Counts running tasks; wait() returns when the count is back at zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  bool wait_for(std::chrono::milliseconds d);
  int count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// One message from a WebSocket client. Keys match without regard to case;
// keys it lacks are ignored.
struct InMsg {
  std::string t;
  std::string token;
  std::string client_id;
  std::string session_id;
  int64_t last_seq = 0;
  int64_t fence = 0;
  std::string data;  // decoded from base64
  int64_t cols = 0;
  int64_t rows = 0;
};
// Reads one client message; an error for text that is not a JSON object of
// this shape (a wrong value type, bad base64).
base::Result<InMsg> parse_in_msg(std::string_view text);

// Performs one message of a joined client on the worker pool. A failure is
// sent back to the client as an "error" message.
using WsHandler = std::function<base::Status(const std::shared_ptr<WsConn>&, const InMsg&)>;

class Core {
 public:
  // One I/O thread by default: with two, nearly every completion a
  // connection posts wakes the other thread out of its epoll_wait (a system
  // call and a context switch per WebSocket message), which halves the
  // replay rate and adds to every keystroke. The I/O thread never blocks:
  // waiting work goes to the pools.
  //
  // WebSocket connections run on I/O threads of their own (ws_io_threads,
  // each with its own io_context, so that a connection's completions stay on
  // its thread): a session followed by hundreds of clients means hundreds of
  // socket writes per output batch, and an HTTP request queued behind them
  // would wait for all of them.
  Core(std::string token, size_t io_threads = 1, size_t min_workers = 4, size_t max_workers = 64,
       size_t ws_io_threads = 2);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Binds host:port (a loopback host only) and starts accepting. Port 0
  // picks a free port; the bound port is returned.
  base::Result<uint16_t> listen(std::string_view addr);
  // Stops accepting, closes idle connections and waits up to `grace` for the
  // requests in progress. WebSocket connections are not waited for.
  base::Status shutdown(std::chrono::milliseconds grace);
  // Waits up to `d` for the requests still in progress after shutdown to
  // be answered; whether none is left.
  bool await_requests(std::chrono::milliseconds d);
  // Closes every WebSocket connection (joined clients with 1001 "daemon
  // shutting down") and waits for all connection tasks and event pumps.
  void close_all();
  // Stops the I/O threads and the worker pool (the destructor does it too).
  void stop();

  // Queues one message to every joined client; never waits. A client whose
  // queue is full is dropped.
  void broadcast(std::string message);
  // Whether any client has passed its hello and is still connected.
  bool watching();

  boost::asio::io_context& ioc() { return ioc_; }
  // Moves an upgraded connection's socket to a WebSocket I/O thread, taking
  // them in turn.
  base::Result<boost::asio::ip::tcp::socket> to_ws_thread(boost::asio::ip::tcp::socket& s);
  // Route handlers, which may wait long (a session start, an agent's MCP
  // registration behind the profile lock).
  WorkerPool& pool() { return pool_; }
  // The live terminal: WebSocket messages and event pumps. Kept apart so
  // that keystrokes and output never queue behind slow requests.
  WorkerPool& live_pool() { return live_pool_; }
  // The note and search routes: they share one index connection anyway, so
  // a few threads serve them, and a flood of searches never takes the
  // threads that health, sessions and profiles are answered on.
  WorkerPool& notes_pool() { return notes_pool_; }
  // The file tree and the diffs: git on a large or a stuck repository takes
  // up to its time limit, so a flood of these holds a few threads of its
  // own and never the ones the cheap routes are answered on.
  WorkerPool& git_pool() { return git_pool_; }
  Router& router() { return router_; }
  const std::string& token() const { return token_; }

  std::string host;  // the machine's host name, sent in welcome
  // A WebSocket client's hello must arrive in this time, and each write to
  // it must finish in this time (tests shorten them).
  std::chrono::milliseconds hello_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // A close handshake of ours: the close frame and the wait for the peer's.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // A streamed request body fails when no byte of it arrives in this time;
  // a piece of a file reply must be taken by the client in this time.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  WsHandler ws_handler;
  // Called after a client joined (without locks; must not block).
  std::function<void()> on_join;
  // Called on the worker pool when a joined client has gone, with the ids of
  // the sessions it was attached to.
  std::function<void(const std::string& client_id, const std::vector<std::string>& sessions)>
      on_leave;
  // Counts WebSocket connection handlers and event pumps.
  WaitGroup wg;

  // Connections that have not shown the token, counted from their accept
  // (see Admission): at the cap one of them is closed to admit the next.
  // The cap, and the limit on open connections of every kind, follow the
  // descriptor limit when listen() starts; tests lower them.
  void set_admission_cap(size_t cap);
  void set_open_limit(size_t limit);
  size_t tokenless() { return admission_.size(); }
  // Counts a descriptor just accepted among the open connections.
  Admission::Slot open_slot() { return admission_.open_slot(); }
  // Counts a newly accepted connection in; close schedules its close when
  // another needs its place.
  void admit(const void* conn, Admission::Close close);
  // The first bytes of its request have come; its first request has been
  // read as far as they came. False when the connection was closed to admit
  // another (as for the calls below).
  bool reading(const void* conn) { return admission_.reading(conn); }
  bool heard(const void* conn) { return admission_.heard(conn); }
  bool admitted(const void* conn) { return admission_.counted(conn); }
  // An upgraded connection takes over the place of the HTTP connection.
  bool hand_over(const void* from, const void* to, Admission::Close close) {
    return admission_.hand_over(from, to, std::move(close));
  }
  // Counts it out: it has shown the token, or it is over.
  bool leave_admission(const void* conn) { return admission_.leave(conn); }
  // A token holder's connection idle between requests, and its next request.
  void rest(const void* conn, Admission::Close close) { admission_.rest(conn, std::move(close)); }
  bool wake(const void* conn) { return admission_.wake(conn); }
  // Whether the listener may accept now; otherwise `wake` runs once it may,
  // or it asks again at the time given.
  Admission::Gate may_accept(std::function<void()> wake) {
    return admission_.may_accept(std::move(wake), Admission::Clock::now());
  }
  // An accept failed for want of descriptors: closes a connection that has
  // not shown the token (else a token holder's idle one); the next accept
  // waits for its descriptor. False when there is none to close.
  bool make_room() { return admission_.make_room(Admission::Clock::now()); }

  // Registry, used by the connections themselves.
  void add_http(const std::shared_ptr<HttpConn>& c);
  void remove_http(HttpConn* c);
  // False once close_all has begun: the connection is refused.
  bool add_ws(const std::shared_ptr<WsConn>& c);
  void remove_ws(WsConn* c);
  // Adds a client that passed hello to the broadcast set; false after close_all.
  bool join(const std::shared_ptr<WsConn>& c);
  void leave(WsConn* c);
  bool shutting_down() const { return shutting_.load(); }

 private:
  const std::string token_;

  // Declared before ioc_, so that handlers destroyed with it can still
  // unregister their connections.
  std::mutex mu_;  // leaf: guards clients_
  std::set<std::shared_ptr<WsConn>> clients_;
  std::mutex conns_mu_;  // guards the registry below
  std::condition_variable conns_cv_;
  std::map<HttpConn*, std::weak_ptr<HttpConn>> http_;
  std::set<std::shared_ptr<WsConn>> ws_;
  bool ws_closed_ = false;
  bool stopped_ = false;
  std::atomic<bool> shutting_{false};
  Admission admission_{1024};
  bool admission_cap_set_ = false;  // by a test: listen() keeps it
  bool open_limit_set_ = false;
  // Ticks an episode of closes by admission_ until it has ended.
  void watch_episode();

  boost::asio::io_context ioc_;
  std::vector<std::unique_ptr<boost::asio::io_context>> ws_iocs_;
  std::atomic<size_t> next_ws_{0};
  WorkerPool pool_;
  WorkerPool live_pool_;
  WorkerPool notes_pool_;
  WorkerPool git_pool_;
  Router router_;
  std::vector<std::thread> threads_;  // ioc_'s, then each of ws_iocs_'s
  std::shared_ptr<Listener> listener_;
  boost::asio::steady_timer episode_timer_{boost::asio::make_strand(ioc_)};
};

// One text message of the protocol: the JSON with '<', '>' and '&' escaped,
// and a line feed.
std::string ws_message(std::string json_text);

}  // namespace kiv::api
