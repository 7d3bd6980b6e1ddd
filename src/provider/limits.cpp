/*
 * Holds the expressions for each provider and searches output against them. Detect takes the
 * provider's list, tries it in table order and stops at the first match, so moving an entry can
 * change which message is reported. Capturing groups carry the result: group 1 is the message, and
 * a group whose name starts with "reset" holds the quoted time, which goes to ParseReset.
 */
#include "provider/limits.h"

#include <re2/re2.h>

#include "base/log.h"
#include "base/utf8.h"

namespace kiv::provider {

void to_json(base::ordered_json& j, const Hit& h) {
  j = base::ordered_json{{"hit", h.Hit}, {"resets_at", h.ResetsAt}, {"raw", h.Raw}};
}

namespace {

// An expression passed here needs at least one capturing group, since Detect reads group 1 as the
// message. A broken one is logged but still returned.
Pattern make(const char* name, const char* source, bool nonZero, const char* expr) {
  Pattern p{name, source, nonZero, std::make_shared<const re2::RE2>(expr)};
  // A broken expression would silently never match; it is a build fault.
  if (!p.Re->ok()) base::logf("provider: pattern {}: {}", name, p.Re->error());
  return p;
}

}  // namespace

const std::map<std::string, std::vector<Pattern>, std::less<>>& Patterns() {
  static const std::map<std::string, std::vector<Pattern>, std::less<>> table{
      {"claude",
       {
           make("hit-your-limit", "docs+binary", false,
                R"((?m)^\W{0,8}(You['’]ve hit your [^·\n]{0,40}?limit(?:[^\S\n]*·[^\S\n]*resets[^\S\n]+(?P<reset>[^·\n]+?))?)(?:[^\S\n]{2,}|[^\S\n]*·|[^\S\n]*$))"),
           make("usage-limit-reached", "docs+binary", false,
                R"((?m)^\W{0,8}(Usage limit reached(?:[^\S\n]*·[^\S\n]*limit resets[^\S\n]+(?P<reset>[^·\n]+?))?)(?:[^\S\n]{2,}|[^\S\n]*·|[^\S\n]*$))"),
           make("rate-limit-event", "docs", false,
                R"(("type"\s*:\s*"rate_limit_event".*?(?:"resetsAt"\s*:\s*(?P<reset>\d+).*?)?"status"\s*:\s*"rejected"(?:.*"resetsAt"\s*:\s*(?P<reset2>\d+))?))"),
           make("request-rejected-429", "docs+binary", false,
                R"((?m)^\W{0,8}((?:API Error: )?Request rejected \(429\)))"),
           make("server-limiting", "docs+binary", false,
                R"((?m)^\W{0,8}((?:API Error: )?Server is temporarily limiting requests))"),
       }},
      {"codex",
       {
           make("usage-limit", "source+binary", false,
                R"((?m)^\W{0,8}(You['’]ve hit your usage limit[^\n]*?(?:[Tt]ry again at (?P<reset>[^\n]+?)\.|[Tt]ry again later\.|$)))"),
           make("workspace-credits", "source+binary", false,
                R"((?m)^\W{0,8}(Your workspace is out of credits\.[^\n]*))"),
           make("spend-cap", "source+binary", false, R"((?m)^\W{0,8}(You hit your spend cap[^\n]*))"),
           make("retry-limit-429", "source+binary", false, R"((exceeded retry limit, last status: 429[^\n]*))"),
       }},
      {"antigravity",
       {
           make("quota-exhausted", "binary", false, R"((You have exhausted your quota on this model\.?))"),
           make("individual-quota", "binary", false,
                R"((?i)([^\n]{0,80}\bindividual quota reached\b[^\n]{0,80}))"),
           make("credits-low", "changelog", false,
                R"((?m)^\W{0,8}(Your AI credits balance is too low to continue\.?))"),
           make("resource-exhausted", "unverified", true,
                R"(([^\n]{0,80}\b(?:RESOURCE_EXHAUSTED|429)\b[^\n]{0,120}))"),
       }},
  };
  return table;
}

Hit Detect(std::string_view provider, std::string_view text, int exitCode, int64_t now,
           const date::time_zone* zone) {
  const auto& table = Patterns();
  // The table's std::less<> lets find compare a string_view without building a string.
  auto it = table.find(provider);
  if (it == table.end()) return {};
  for (const Pattern& p : it->second) {
    // Skips such a pattern while the process runs (-1) and after success (0). The one entry marked
    // so matches a bare 429 within a line, which ordinary output may well contain.
    if (p.NonZero && exitCode <= 0) continue;
    const re2::RE2& re = *p.Re;
    const int groups = re.NumberOfCapturingGroups();
    // One more than the groups, because sub[0] receives the whole match.
    std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED,
                  sub.data(), groups + 1))
      continue;
    Hit h;
    h.Hit = true;
    h.Pattern = p.Name;
    // A group that took no part in the match has null data, which becomes an empty view here.
    std::string_view msg(sub[1].data() ? sub[1].data() : "", sub[1].size());
    const auto& names = re.CapturingGroupNames();
    for (int g = 1; g <= groups; ++g) {
      auto n = names.find(g);
      // The prefix covers both "reset" and "reset2". In rate-limit-event the time may stand before
      // or after the status: with "resetsAt" after "rejected", group 2 is empty and passed over,
      // and group 3 gives the time.
      if (n == names.end() || !n->second.starts_with("reset") || sub[static_cast<size_t>(g)].empty())
        continue;
      auto& s = sub[static_cast<size_t>(g)];
      h.ResetsAt = ParseReset(std::string_view(s.data(), s.size()), now, zone);
      // Only the first filled group counts, even if its text gives no time and ResetsAt stays 0.
      break;
    }
    // Trimmed before cutting, so that leading blanks do not use up the 500 bytes.
    h.Raw = std::string(base::cut_utf8(base::trim(msg), kRawMax));
    return h;
  }
  return {};
}

}  // namespace kiv::provider
