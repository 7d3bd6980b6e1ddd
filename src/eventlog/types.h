// Every event type of the system and the form of its payload.
//
// "map" payloads are written with their keys in ascending byte order,
// "record" payloads with their keys in the order listed here. All integers
// are JSON numbers; times are Unix milliseconds. The builders below are the
// one place that fixes each payload's keys, so writers and the replay agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/log.h"

namespace kiv::eventlog {

inline constexpr std::string_view kSessionStarted = "session.started";
inline constexpr std::string_view kWorktreeCreated = "worktree.created";
inline constexpr std::string_view kFailoverCompleted = "failover.completed";
inline constexpr std::string_view kAgentMessage = "agent.message";
inline constexpr std::string_view kTurnStarted = "turn.started";
inline constexpr std::string_view kChatThread = "chat.thread";
inline constexpr std::string_view kPtyOutput = "pty.output";
inline constexpr std::string_view kPtyResize = "pty.resize";
inline constexpr std::string_view kLeaseGranted = "lease.granted";
inline constexpr std::string_view kLeaseReleased = "lease.released";
inline constexpr std::string_view kSessionExited = "session.exited";
inline constexpr std::string_view kSessionInterrupted = "session.interrupted";
inline constexpr std::string_view kIssueLinked = "issue.linked";
inline constexpr std::string_view kHandoffWritten = "handoff.written";
inline constexpr std::string_view kFailoverStarted = "failover.started";
inline constexpr std::string_view kFailoverBlocked = "failover.blocked";
inline constexpr std::string_view kLimitHit = "limit.hit";
inline constexpr std::string_view kUsageSnapshot = "usage.snapshot";

// The prefix of the pseudo-session ids under which usage snapshots are kept.
inline constexpr std::string_view kUsagePrefix = "usage:";

// A byte string inside a map or record payload: stored as base64 text.
base::json bytes(std::string_view data);
// Ready JSON bytes inside a map or record payload: embedded as the value
// itself, made compact. Encoding fails when they are not one JSON value.
base::json raw(std::string_view json_bytes);

// "session.started" (map). Optional keys are written only as noted.
struct Started {
  std::vector<std::string> argv;
  bool ask_permissions = false;
  std::string base_commit;
  bool board = false;  // written only when true
  int cols = 0;
  std::string cwd;
  bool failover = false;
  std::optional<std::string> issue;  // the Issue's JSON; written only when present
  std::string lead;                  // written only when not empty
  std::string mode;
  std::string model;       // model and permission: both written when
  std::string permission;  // either is not empty
  int64_t pid = 0;
  std::string provider;
  int rows = 0;
  std::string task;
  bool teams = false;  // written only when true
  std::string title;
  std::optional<std::string> worktree;  // the Worktree's JSON; written only when present
};
Item session_started(const Started& s);

// "worktree.created" (record: repo, path, branch).
Item worktree_created(std::string_view repo, std::string_view path, std::string_view branch);
// "failover.completed" (map: from_session).
Item failover_completed(std::string_view from_session);
// "agent.message" (map: kind, raw, role, text). raw_json is the output line
// itself when it is JSON; nullopt writes null.
Item agent_message(std::string_view role, std::string_view kind, std::string_view text,
                   std::optional<std::string_view> raw_json = std::nullopt);
// "turn.started" (map: argv, model, permission, pid).
Item turn_started(const std::vector<std::string>& argv, std::string_view model,
                  std::string_view permission, int64_t pid);
// "chat.thread" (map: thread).
Item chat_thread(std::string_view thread);
// "pty.output" (map: data, base64 of at most 32768 bytes).
Item pty_output(std::string_view data);
// "pty.resize" (map: cols, rows).
Item pty_resize(int cols, int rows);
// "lease.granted" (record: client_id, fence).
Item lease_granted(std::string_view client_id, int64_t fence);
// "lease.released" (record: client_id, fence).
Item lease_released(std::string_view client_id, int64_t fence);
// "session.exited" (map: code; -1 for a signal or no status).
Item session_exited(int code);
// "session.interrupted" (map: reason).
inline constexpr std::string_view kDaemonRestarted = "daemon restarted";
Item session_interrupted(std::string_view reason = kDaemonRestarted);
// "issue.linked" (map: remote, url).
Item issue_linked(bool remote, std::string_view url);
// "handoff.written" (map: path).
Item handoff_written(std::string_view path);
// "failover.started" (map: from, session, to).
Item failover_started(std::string_view from, std::string_view session, std::string_view to);
// "failover.blocked" (map: reason, retry_at).
Item failover_blocked(std::string_view reason, int64_t retry_at);
// "limit.hit" (map: profile, raw, resets_at).
Item limit_hit(std::string_view profile, std::string_view raw_message, int64_t resets_at);
// "usage.snapshot" (record: usage, rows), both given as their JSON.
Item usage_snapshot(std::string_view usage_json, std::string_view rows_json);

}  // namespace kiv::eventlog
