// What the agent programs print in their JSON streaming modes, read into
// plain records: one parsed line, step summaries of a finished run, a bounded
// line reader for pipes and log files, and terminal output made plain text.
// Stateless; every operation may run on any number of tasks at once.
//
// The agents' own JSON is read with keys matched without regard to letter
// case; other keys are ignored and a value of the wrong type counts as absent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::provider {

// One usage window of an account.
struct Window {
  std::string Name;    // "5h", "7d", "7d_opus", "current", ...
  double UsedPct = 0;  // 0 to 100
  int64_t ResetsAt = 0;  // Unix ms; 0 unknown
  std::string Source;  // "reported" for what the agents report
  bool operator==(const Window&) const = default;
};
// {"name","used_pct","resets_at","source"}
void to_json(base::ordered_json& j, const Window& w);

struct Tokens {
  int64_t Input = 0;
  int64_t Output = 0;
  std::string Source;
  bool operator==(const Tokens&) const = default;
};
// {"input","output","source"}
void to_json(base::ordered_json& j, const Tokens& t);

struct ParsedLine {
  std::string Role;  // "user", "assistant" or "system"
  std::string Kind;  // "type/subtype", "unknown" for an unknown provider
  std::string Text;  // at most kTextMax bytes of whole characters
  bool IsError = false;
  std::optional<provider::Tokens> Tokens;
  std::vector<Window> Windows;
  std::string Thread;  // the agent's conversation id; empty when none
};

inline constexpr size_t kTextMax = 65536;

// One output line of a headless run read for a provider. False (and the zero
// line) when it is not a JSON object.
std::pair<ParsedLine, bool> Parse(std::string_view provider, std::string_view line);

// At most 20 one-line summaries of the tool calls in a run's output.
std::vector<std::string> Steps(std::string_view provider, const std::vector<std::string>& lines);

// The epoch rule of the agents' times: 1 to 99,999,999,999 is seconds, any
// other value is milliseconds already (or 0, none).
int64_t EpochMs(int64_t v);
// Window names: "" -> "current", "five_hour…" -> "5h…", "seven_day…" -> "7d…".
std::string WindowName(std::string_view name);

// Reads into buf; > 0 bytes read, 0 at the end, < 0 on failure.
using ReadFn = std::function<ssize_t(char* buf, size_t n)>;

// Reads lines of at most maxLine bytes (the "\n" included; at least 16) and
// hands each, without its trailing "\r"/"\n", to fn. The view is valid only
// during the call. Longer lines are skipped whole. With final, bytes after
// the last "\n" are handed over too (not counted). Returns the bytes of the
// complete lines consumed, which a later reader of the same file may skip.
// With buffer, reads into it (at least 64 KiB, or its size when larger) and
// leaves it for the next call, so that many files share one allocation.
int64_t Lines(const ReadFn& read, size_t maxLine, bool final,
              const std::function<void(std::string_view)>& fn, std::string* buffer = nullptr);

// Terminal output as plain text: cursor moves become blanks and line breaks,
// escape sequences go, carriage returns become line breaks, other control
// characters go, and bytes that are not UTF-8 become U+FFFD.
std::string StripANSI(std::string_view out);

}  // namespace kiv::provider
