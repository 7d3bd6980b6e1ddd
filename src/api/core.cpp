#include "api/core.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "api/decode.h"
#include "api/http_conn.h"
#include "api/ws_conn.h"
#include "base/json.h"
#include "base/log.h"

namespace kiv::api {

namespace net = boost::asio;
using tcp = net::ip::tcp;

void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}

void WaitGroup::done() {
  std::lock_guard lk(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

bool WaitGroup::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return n_ <= 0; });
}

int WaitGroup::count() {
  std::lock_guard lk(mu_);
  return n_;
}

base::Result<InMsg> parse_in_msg(std::string_view text) {
  InMsg m;
  auto st = decode_json_whole(text, false, [&](FieldReader& r) {
    r.str("t", m.t)
        .str("token", m.token)
        .str("client_id", m.client_id)
        .str("session_id", m.session_id)
        .i64("last_seq", m.last_seq)
        .i64("fence", m.fence)
        .bytes("data", m.data)
        .i64("cols", m.cols)
        .i64("rows", m.rows);
  });
  if (!st) return base::fail(st.error());
  return m;
}

std::string ws_message(std::string json_text) {
  std::string out = base::escape_html(std::move(json_text));
  out += '\n';
  return out;
}

// Accepts connections for the life of the server.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Core& core, tcp::acceptor&& acc)
      : core_(core), acc_(std::move(acc)), retry_(acc_.get_executor()), hold_(acc_.get_executor()) {}

  void run() { accept(); }

  void stop() {
    net::post(acc_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acc_.close(ec);
      self->retry_.cancel();
      self->hold_.cancel();
    });
  }

 private:
  void accept() {
    if (!acc_.is_open()) return;
    // The admission holds the accept while connections it closed still
    // hold their descriptors, or while every kind together is at its limit
    // with nothing it may close.
    auto self = shared_from_this();
    auto gate = core_.may_accept([self] { net::post(self->acc_.get_executor(), [self] { self->unhold(); }); });
    if (!gate.go) {
      held_ = true;
      if (gate.recheck) {
        hold_.expires_at(*gate.recheck);
        hold_.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->unhold();
        });
      }
      return;
    }
    acc_.async_accept(net::make_strand(core_.ioc()),
                      [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
                        self->on_accept(ec, std::move(s));
                      });
  }

  void on_accept(boost::system::error_code ec, tcp::socket s) {
    if (!acc_.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      bool out_of_fds = ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
      waiting_ = true;
      if (out_of_fds && !pending_) {
        // The kernel reports a missing descriptor before it looks for a
        // waiting connection, so this says nothing of a newcomer yet: the
        // accept is tried again once one waits (a descriptor may be free by
        // then).
        pending_ = true;
        acc_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
          if (!ec) self->resume();
        });
        return;
      }
      // A newcomer waits and there is still no descriptor for it: a
      // connection that has not shown the token gives its own up, and the
      // accept waits until that descriptor is closed.
      pending_ = false;
      if (out_of_fds && core_.make_room()) {
        waiting_ = false;
        return accept();
      }
      // Otherwise back off instead of spinning, and say so once per
      // episode rather than once per try.
      if (failures_++ == 0) base::logf("api: accept: {}; retrying", ec.message());
      backoff_ = std::min(backoff_ == std::chrono::milliseconds(0) ? std::chrono::milliseconds(50) : backoff_ * 2,
                          std::chrono::milliseconds(1000));
      retry_.expires_after(backoff_);
      retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->resume();
      });
      return;
    }
    pending_ = false;
    // Counted from here until the socket is closed.
    auto slot = core_.open_slot();
    // Asio's accept does not ask for close-on-exec; a child started before
    // this would still be kept from the socket by its own descriptor sweep.
    if (::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      boost::system::error_code ignored;
      s.close(ignored);
      slot.release();
      accept();
      return;
    }
    if (failures_ > 0) {
      base::logf("api: accept: working again after {} failed attempts", failures_);
      failures_ = 0;
      backoff_ = std::chrono::milliseconds(0);
    }
    auto c = std::make_shared<HttpConn>(core_, std::move(s), std::move(slot));
    core_.add_http(c);
    c->start();
    accept();
  }

  // A held accept goes on, once, whichever of the admission's wake and the
  // time it gave comes first.
  void unhold() {
    if (!held_) return;
    held_ = false;
    hold_.cancel();
    accept();
  }

  // After a failed accept: tries again, once, whichever of the newcomer
  // and the timer comes first.
  void resume() {
    if (!waiting_ || !acc_.is_open()) return;
    waiting_ = false;
    retry_.cancel();
    accept();
  }

  Core& core_;
  tcp::acceptor acc_;
  net::steady_timer retry_;
  net::steady_timer hold_;
  bool held_ = false;  // waiting for the admission
  // The acceptor's strand only: the current episode of failed accepts.
  uint64_t failures_ = 0;
  std::chrono::milliseconds backoff_{0};
  bool waiting_ = false;  // for resume() after a failed accept
  // Out of descriptors, and tried again with a newcomer waiting.
  bool pending_ = false;
};

Core::Core(std::string token, size_t io_threads, size_t min_workers, size_t max_workers, size_t ws_io_threads)
    : token_(std::move(token)),
      // With one thread, handlers posted from it stay in its own queue.
      ioc_(static_cast<int>(std::max<size_t>(io_threads, 1))),
      pool_(min_workers, max_workers),
      live_pool_(2, max_workers),
      notes_pool_(1, 8),
      git_pool_(1, 8) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) host = name;
  admission_.on_episode = [this] { net::post(episode_timer_.get_executor(), [this] { watch_episode(); }); };
  for (size_t i = 0; i < std::max<size_t>(io_threads, 1); ++i)
    threads_.emplace_back([this] {
      auto guard = net::make_work_guard(ioc_);
      ioc_.run();
    });
  for (size_t i = 0; i < std::max<size_t>(ws_io_threads, 1); ++i) {
    auto& ioc = *ws_iocs_.emplace_back(std::make_unique<net::io_context>(1));
    threads_.emplace_back([&ioc] {
      auto guard = net::make_work_guard(ioc);
      ioc.run();
    });
  }
}

base::Result<tcp::socket> Core::to_ws_thread(tcp::socket& s) {
  boost::system::error_code ec;
  auto local = s.local_endpoint(ec);
  if (ec) return base::fail_plain(fmt::format("websocket: {}", ec.message()));
  auto& ioc = *ws_iocs_[next_ws_.fetch_add(1) % ws_iocs_.size()];
  auto fd = s.release(ec);
  if (ec) return base::fail_plain(fmt::format("websocket: {}", ec.message()));
  tcp::socket moved(net::make_strand(ioc));
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail_plain(fmt::format("websocket: {}", ec.message()));
  }
  return moved;
}

Core::~Core() {
  stop();
  // Connections still registered hold sockets of ioc_: let them go while it
  // exists.
  std::set<std::shared_ptr<WsConn>> ws, clients;
  {
    std::lock_guard lk(conns_mu_);
    ws.swap(ws_);
  }
  {
    std::lock_guard lk(mu_);
    clients.swap(clients_);
  }
}

void Core::stop() {
  {
    std::lock_guard lk(conns_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  ioc_.stop();
  for (auto& ioc : ws_iocs_) ioc->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  if (auto line = admission_.flush()) base::logf("{}", *line);
  pool_.stop();
  live_pool_.stop();
  notes_pool_.stop();
  git_pool_.stop();
}

base::Result<uint16_t> Core::listen(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos)
      return base::fail_plain(fmt::format("listen: address {} needs a port", addr));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return base::fail_plain(fmt::format("listen: address {} needs a port", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  std::string ip;
  if (host == "127.0.0.1" || host == "localhost") ip = "127.0.0.1";
  else if (host == "::1") ip = "::1";
  else
    return base::fail_plain(
        fmt::format("refusing to listen on non-loopback address {}", base::dump(base::json(std::string(addr)))));
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(std::string(port), &used);
    if (used != port.size() || p > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    return base::fail_plain(fmt::format("listen: bad port in {}", addr));
  }

  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address(ip), static_cast<uint16_t>(p));
  tcp::acceptor acc(net::make_strand(ioc_));
  // Opened with close-on-exec (Asio's open does not ask for it), so that no
  // child ever holds the listening socket.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return base::fail_plain(fmt::format("listen tcp {}: {}", addr, base::errno_text(errno)));
  acc.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail_plain(fmt::format("listen tcp {}: {}", addr, ec.message()));
  struct rlimit rl {};
  uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : UINT64_MAX;
  if (!admission_cap_set_) admission_.set_cap(Admission::cap_for(soft));
  if (!open_limit_set_) admission_.set_open_limit(Admission::open_limit_for(soft));
  uint16_t bound = acc.local_endpoint().port();
  listener_ = std::make_shared<Listener>(*this, std::move(acc));
  listener_->run();
  return bound;
}

base::Status Core::shutdown(std::chrono::milliseconds grace) {
  shutting_ = true;
  if (listener_) listener_->stop();
  std::vector<std::shared_ptr<HttpConn>> conns;
  {
    std::lock_guard lk(conns_mu_);
    for (auto& [p, w] : http_)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->close_when_idle();
  conns.clear();
  if (!await_requests(grace))
    return base::fail_plain(fmt::format("http shutdown: requests still running after {} ms",
                                        grace.count()));
  return {};
}

bool Core::await_requests(std::chrono::milliseconds d) {
  std::unique_lock lk(conns_mu_);
  return conns_cv_.wait_for(lk, d, [&] { return http_.empty(); });
}

void Core::close_all() {
  std::vector<std::shared_ptr<WsConn>> all;
  {
    std::lock_guard lk(conns_mu_);
    ws_closed_ = true;
    all.assign(ws_.begin(), ws_.end());
  }
  WaitGroup closing;
  closing.add(static_cast<int>(all.size()));
  for (auto& c : all) c->close(1001, "daemon shutting down", [&closing] { closing.done(); });
  all.clear();
  closing.wait();
  wg.wait();
}

void Core::broadcast(std::string message) {
  auto text = std::make_shared<const std::string>(std::move(message));
  std::lock_guard lk(mu_);
  for (const auto& c : clients_) c->send(text);
}

bool Core::watching() {
  std::lock_guard lk(mu_);
  return !clients_.empty();
}

void Core::set_admission_cap(size_t cap) {
  admission_cap_set_ = true;
  admission_.set_cap(cap);
}

void Core::set_open_limit(size_t limit) {
  open_limit_set_ = true;
  admission_.set_open_limit(limit);
}

void Core::admit(const void* conn, Admission::Close close) {
  admission_.enter(conn, std::move(close), Admission::Clock::now());
}

// On the timer's strand.
void Core::watch_episode() {
  episode_timer_.expires_after(std::chrono::seconds(1));
  episode_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    if (auto line = admission_.tick()) return base::logf("{}", *line);
    watch_episode();
  });
}

void Core::add_http(const std::shared_ptr<HttpConn>& c) {
  std::lock_guard lk(conns_mu_);
  http_[c.get()] = c;
}

void Core::remove_http(HttpConn* c) {
  std::lock_guard lk(conns_mu_);
  if (http_.erase(c)) conns_cv_.notify_all();
}

bool Core::add_ws(const std::shared_ptr<WsConn>& c) {
  std::lock_guard lk(conns_mu_);
  if (ws_closed_) return false;
  ws_.insert(c);
  return true;
}

void Core::remove_ws(WsConn* c) {
  std::shared_ptr<WsConn> keep;  // released outside the lock
  std::lock_guard lk(conns_mu_);
  for (auto it = ws_.begin(); it != ws_.end(); ++it)
    if (it->get() == c) {
      keep = *it;
      ws_.erase(it);
      break;
    }
}

bool Core::join(const std::shared_ptr<WsConn>& c) {
  {
    std::lock_guard lk(conns_mu_);
    if (ws_closed_) return false;
  }
  std::lock_guard lk(mu_);
  clients_.insert(c);
  return true;
}

void Core::leave(WsConn* c) {
  std::shared_ptr<WsConn> keep;
  std::lock_guard lk(mu_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it)
    if (it->get() == c) {
      keep = *it;
      clients_.erase(it);
      break;
    }
}

}  // namespace kiv::api
