// Asking an agent program how much of its account's allowance is used, and
// which models it offers: the command lines and the reading of the answers.
// Starting the process, its time limit and its end belong to the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/output.h"

namespace kiv::provider {

// Every failure of ReadReport, and of asking for a report: its messages
// name the program and what went wrong, without this sentinel's text.
inline constexpr base::Sentinel ErrReport{"usage report"};

struct Model {
  std::string ID;
  std::string Name;
  std::string Group;
  bool operator==(const Model&) const = default;
};
// {"id","name","group"}
void to_json(base::ordered_json& j, const Model& m);

// The command line that prints a usage report; nullopt for providers that have none.
std::optional<std::vector<std::string>> ReportArgv(std::string_view provider);
// The command line that lists models; nullopt when none is needed or known.
std::optional<std::vector<std::string>> ModelsArgv(std::string_view provider);

// The pipes of a running report process as ReadReport sees them.
struct ReportIO {
  std::function<bool(std::string_view)> write;  // false on failure
  std::function<void()> closeIn;
  ReadFn read;  // its end (0) also comes at the caller's time limit
};

struct UsageReport {
  std::vector<Window> Windows;
  std::string Plan;
};

inline constexpr size_t kReportMax = 4 << 20;

// Reads the report of a process started with ReportArgv. Closes standard
// input on every way out.
base::Result<UsageReport> ReadReport(std::string_view provider, ReportIO& io);

// The models in the output of ModelsArgv (empty output when it has none).
std::vector<Model> Models(std::string_view provider, std::string_view out);

}  // namespace kiv::provider
