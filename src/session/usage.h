// The usage summary of every account profile: what it is made of, how it is
// stored when it changes, and the notifications it raises.
#pragma once

#include <cstdint>
#include <future>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/logs.h"
#include "provider/output.h"
#include "provider/reports.h"
#include "session/session.h"

namespace kiv::session {

// Status values of Usage.
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kNearLimit = "near_limit";
inline constexpr std::string_view kCoolingDown = "cooling_down";
inline constexpr double kNearPct = 80.0;

struct Usage {
  std::string Profile;
  std::string Provider;
  std::string Label;
  std::string Plan;
  std::string Status;
  int64_t CooldownUntil = 0;
  int64_t LastUsedAt = 0;
  std::vector<provider::Window> Windows;
  provider::Tokens TokensToday;
};
// Every key, always: profile, provider, label, plan, status, cooldown_until,
// last_used_at, windows, tokens_today.
void to_json(base::ordered_json& j, const Usage& u);

struct Notify {
  std::string Kind;
  std::string Profile;
  std::string Text;
};
// {"kind","profile","text"}
void to_json(base::ordered_json& j, const Notify& n);

struct usageSnapshot {
  Usage usage;
  std::vector<provider::Row> rows;
};
// {"usage":…,"rows":[…]}: the one encoder of the stored form, whose bytes
// are compared, stored and read back unchanged.
std::string encodeSnapshot(const usageSnapshot& s);
std::optional<usageSnapshot> decodeSnapshot(std::string_view payload);

// What the manager remembers of one profile; guarded by the manager's umu.
struct usageState {
  provider::Cache cache;
  std::map<std::string, provider::Window> windows;
  std::map<provider::RowKey, provider::Row> rows;
  std::string plan;
  int64_t lastUsed = 0;
  std::string last;
  std::optional<Usage> usage;
  std::set<std::string> above;
  bool reportFailed = false;
};

// The usage reports under way, one per profile at a time.
struct reportRuns {
  std::mutex mu;
  std::map<std::string, std::shared_future<base::Result<provider::UsageReport>>> running;  // mu
};

// Expired windows dropped; per name the later wins, except that a window not
// reported never replaces a reported one; sorted by name.
std::vector<provider::Window> mergeWindows(const std::vector<provider::Window>& first,
                                           const std::vector<provider::Window>& second, int64_t now);
// The notifications between the state's last stored summary and u; replaces
// the state's above.
std::vector<Notify> crossings(usageState& st, const Usage& u);
// A folder's last element without a trailing "-" and 20 hexadecimal digits.
std::string projectName(std::string_view folder);
std::string projectOf(const Info& info);

}  // namespace kiv::session
