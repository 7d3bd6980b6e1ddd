// The agents' own conversation logs, read for the tokens used per day,
// project and model, the last use, and (codex) the rate-limit windows and
// plan. Logs are only read; a per-file cache lets each pass read only what
// was appended since the previous one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "provider/output.h"

namespace kiv::provider {

// Token totals of one local day, project and model.
struct Row {
  std::string Day;  // "YYYY-MM-DD", local
  std::string Project;
  std::string Model;
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Messages = 0;
  bool operator==(const Row&) const = default;
};
// {"day","project","model","input","output","messages"}
void to_json(base::ordered_json& j, const Row& r);

struct Report {
  std::string Plan;
  std::vector<Window> Windows;
  std::vector<Row> Rows;
  int64_t LastUsedAt = 0;
};

using RowKey = std::tuple<std::string, std::string, std::string>;  // day, project, model

// What is known of one log file.
struct fileState {
  int64_t off = 0;  // bytes of complete lines read
  int64_t mod = 0;  // modification time at the last visit, ns
  std::map<RowKey, Row> rows;
  std::unordered_set<std::string> seen;  // claude message ids counted
  std::string project, model;  // codex conversation
  int64_t totalIn = 0, totalOut = 0;
  std::vector<Window> window;
  std::string plan;
  int64_t windowAt = 0;
  int64_t last = 0;
};

using LineFn = std::function<void(fileState&, std::string_view line, int64_t now)>;

// The reading positions of one profile's logs. Not for two tasks at once.
class Cache {
 public:
  // Visits the files (in the given order) not older than 8 days, reading
  // what each gained since the last visit; forgets files not visited.
  std::vector<const fileState*> eachFile(const std::vector<std::string>& paths, int64_t now, const LineFn& fn);
  std::map<std::string, fileState> files;
};

inline constexpr int64_t kLogLineMax = 4 << 20;
inline constexpr int64_t kLogFileMax = int64_t(1) << 30;

// How the collectors decode a log line (Fast, what they use): lines that
// cannot count are passed over unparsed; the rest are read by a one-pass
// reader of the few keys needed (claude), then by simdjson, then by
// nlohmann-json, each taking what the one before gave up on. Plain decodes
// every line with nlohmann-json alone: the yardstick that Fast must agree with.
enum class LineReader { Fast, Plain };
LineFn claudeLineFn(LineReader reader);
LineFn codexLineFn(LineReader reader);

using Collector = std::function<Report(std::string_view folder, int64_t now, Cache& cache)>;
// "claude" and "codex"; others have none.
const std::map<std::string, Collector, std::less<>>& Collectors();

Report claudeLogs(std::string_view folder, int64_t now, Cache& cache);
Report codexRollouts(std::string_view folder, int64_t now, Cache& cache);

// Rows of nine local days (today and the eight before), summed, sorted by
// day, project and model; LastUsedAt the latest of all.
Report merge(const std::vector<const fileState*>& states, int64_t now);
// The local day and instant of an RFC 3339 time; false when it does not read.
bool dayOf(std::string_view text, std::string& day, int64_t& ms);
// A window length in minutes as a name: "current", "7d", "5h", "90m".
std::string minutesName(int64_t minutes);
// The last element of a folder path; "." for an empty one.
std::string lastElement(std::string_view path);

}  // namespace kiv::provider
