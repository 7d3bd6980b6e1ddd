// What the agent programs say when an account has run out of its usage
// allowance: an ordered table of expressions per provider, the search of a
// piece of output against it, and the reading of the reset time such a
// message quotes. Stateless; the table is built once and only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace date {
class time_zone;
}
namespace re2 {
class RE2;
}

namespace kiv::provider {

struct Pattern {
  std::string Name;    // unique within its provider
  std::string Source;  // where the wording is known from; not read by detection
  bool NonZero = false;  // matches only after an exit code above 0
  std::shared_ptr<const re2::RE2> Re;
};

// A usage-limit match. The zero value is the miss.
struct Hit {
  bool Hit = false;
  int64_t ResetsAt = 0;  // Unix ms; 0 when unknown
  std::string Raw;       // the message, at most 500 bytes of whole characters
  std::string Pattern;   // the matching pattern's name; never written to JSON
};
// {"hit","resets_at","raw"}
void to_json(base::ordered_json& j, const Hit& h);

inline constexpr size_t kRawMax = 500;

// Provider to its patterns in testing order. "shell" and unknown providers
// have none.
const std::map<std::string, std::vector<Pattern>, std::less<>>& Patterns();

// The time zone of a name in the system's database; nullptr when unknown.
const date::time_zone* FindZone(std::string_view name);

// The first pattern of the provider that matches text. exitCode is -1 while
// the process runs. Reset times are read relative to now (Unix ms) in zone;
// a null zone is the local zone as localtime_r sees it (TZ first).
Hit Detect(std::string_view provider, std::string_view text, int exitCode, int64_t now,
           const date::time_zone* zone = nullptr);

// The reset time a limit message quotes, Unix ms; 0 when nothing reads.
int64_t ParseReset(std::string_view text, int64_t now, const date::time_zone* zone = nullptr);

}  // namespace kiv::provider
