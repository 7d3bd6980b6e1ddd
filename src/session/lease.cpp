// The input lease: one client at a time types into a session and resizes
// it, and every keystroke carries the fence of its grant, so a client that
// lost the lease (or acts on an old grant) is refused.
#include <mutex>

#include "eventlog/types.h"
#include "session/input_queue.h"
#include "session/pty.h"
#include "session/session.h"

namespace kiv::session {

using base::Status;

Status Session::grantLocked(std::string_view client) {
  int64_t fence = info.Lease.Fence + 1;
  if (auto st = appendLocked(eventlog::lease_granted(client, fence)); !st) return st;
  info.Lease.Holder = std::string(client);
  info.Lease.Fence = fence;
  return {};
}

Status Session::releaseLocked() {
  if (auto st = appendLocked(eventlog::lease_released(info.Lease.Holder, info.Lease.Fence)); !st)
    return st;
  info.Lease.Holder.clear();
  return {};
}

Status Session::Attach(std::string_view client) {
  std::lock_guard lk(mu);
  // A nameless client could never be told apart from a free lease.
  if (client.empty() || !info.Lease.Holder.empty() || info.Status != kRunning) return {};
  return grantLocked(client);
}

Status Session::Acquire(std::string_view client) {
  if (client.empty()) return base::fail(ErrBadRequest, "client id is empty");
  std::lock_guard lk(mu);
  if (info.Status != kRunning) return std::unexpected(base::make_error(ErrNotRunning));
  if (info.Lease.Holder == client) return {};
  return grantLocked(client);
}

Status Session::Release(std::string_view client, int64_t fence) {
  std::lock_guard lk(mu);
  if (removed) return std::unexpected(base::make_error(ErrSessionNotFound));
  if (info.Lease.Holder.empty() || info.Lease.Holder != client || info.Lease.Fence != fence)
    return std::unexpected(base::make_error(ErrStaleFence));
  return releaseLocked();
}

Status Session::ReleaseIfHeld(std::string_view client) {
  std::lock_guard lk(mu);
  // A removed session has no lease left to record.
  if (removed || info.Lease.Holder.empty() || info.Lease.Holder != client) return {};
  return releaseLocked();
}

base::Result<std::shared_ptr<Pty>> Session::fencedLocked(std::string_view client, int64_t fence) {
  if (info.Mode == kHeadless) return base::fail(ErrBadRequest, "a headless session takes no input or resize");
  if (info.Lease.Holder.empty() || info.Lease.Holder != client || info.Lease.Fence != fence)
    return std::unexpected(base::make_error(ErrStaleFence));
  if (!ptmx) return std::unexpected(base::make_error(ErrNotRunning));
  return ptmx;
}

namespace {

Status putStatus(InputQueue::Put put) {
  switch (put) {
    case InputQueue::Put::queued:
    case InputQueue::Put::claimed:
      return {};
    case InputQueue::Put::full:
      return base::fail(ErrBadRequest, "input queue is full: the program is not reading its input");
    case InputQueue::Put::closed:
      break;
  }
  return base::fail(ErrNotRunning, "terminal closed");
}

}  // namespace

Status Session::Input(std::string_view client, int64_t fence, std::string bytes) {
  std::lock_guard lk(mu);
  auto term = fencedLocked(client, fence);
  if (!term) return std::unexpected(term.error());
  // Queuing never waits for the program, so it may happen under the lock;
  // the queue's writer does the writing.
  return putStatus(input->put(std::move(bytes)));
}

std::optional<Status> Session::TryInput(std::string_view client, int64_t fence, std::string& bytes) {
  std::unique_lock lk(mu, std::try_to_lock);
  // A removed session is answered the usual way, by whoever looks it up.
  if (!lk.owns_lock() || removed) return std::nullopt;
  auto term = fencedLocked(client, fence);
  if (!term) return std::unexpected(term.error());
  std::shared_ptr<InputQueue> queue = input;
  auto put = queue->claim(bytes);
  lk.unlock();
  // The terminal's write never waits, and the session lock is free for it.
  if (put == InputQueue::Put::claimed) queue->write_claimed(std::move(bytes));
  return putStatus(put);
}

Status Session::Resize(std::string_view client, int64_t fence, int cols, int rows) {
  if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) return base::fail(ErrBadRequest, "invalid size");
  std::lock_guard lk(mu);
  auto term = fencedLocked(client, fence);
  if (!term) return std::unexpected(term.error());
  if (auto st = (*term)->resize(cols, rows); !st) return st;
  if (auto st = appendLocked(eventlog::pty_resize(cols, rows)); !st) return st;
  info.Cols = cols;
  info.Rows = rows;
  return {};
}

}  // namespace kiv::session
