// GitHub through `gh`, the user's own signed-in command line (the daemon
// keeps no GitHub token): the status, the user's open pull requests, the
// contribution calendar, the pull request of a branch, and the task text of
// a session started from an issue.
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "integrations/service.h"
#include "session/session.h"

namespace kiv::integrations {
namespace {

constexpr const char* kGhHome = "https://cli.github.com";
// Standard output that reaches this many bytes makes gh() fail rather than hand on a cut-off
// answer, so callers never parse half a JSON document.
constexpr size_t kGhCap = 4194304;
// Counted in bytes, not characters; the truncation marker that IssueTask adds comes on top.
constexpr size_t kTaskDescription = 8192;
// The search type covers issues as well as pull requests, and the fields sit in a fragment for
// pull requests alone, so any other hit arrives without them and PRs() drops it for its empty url.
// One page of 100 is read; there is no paging.
constexpr const char* kPRQuery =
    "query($q: String!) { search(query: $q, type: ISSUE, first: 100) { nodes { ... on PullRequest {\n"
    "  number title url headRefName state isDraft updatedAt repository { nameWithOwner } } } } }";

// A null object, a missing key or a value that is no integer all read as 0.
int64_t num(const base::json* obj, std::string_view key) { return obj ? base::get_int(*obj, key).value_or(0) : 0; }

}  // namespace

void to_json(base::ordered_json& j, const PR& p) {
  j = base::ordered_json::object();
  j["repo"] = p.repo;
  j["number"] = p.number;
  j["title"] = p.title;
  j["url"] = p.url;
  j["branch"] = p.branch;
  j["state"] = p.state;
  j["draft"] = p.draft;
  j["updated_at"] = p.updated_at;
}

void to_json(base::ordered_json& j, const Day& d) {
  j = base::ordered_json::object();
  j["date"] = d.date;
  j["count"] = d.count;
}

// Runs one gh command without a shell and returns its standard output untrimmed. A missing program
// or a missing login becomes ErrNotConnected; a failed start, a timeout, another exit code or
// oversized output becomes ErrUpstream. An empty `dir` serves the calls that need no repository.
base::Result<std::string> Service::gh(const std::string& dir, const std::vector<std::string>& args) {
  auto prog = base::look_path("gh", base::own_path());
  if (!prog) return base::failf(ErrNotConnected, "gh is not installed ({})", kGhHome);
  base::RunSpec spec;
  spec.argv.push_back(*prog);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // EnvLater takes precedence over Env when it is valid, and get() may wait for its value. If the
  // chosen list is empty, the process's own environment is used.
  const std::vector<std::string>& env = EnvLater.valid() ? EnvLater.get() : Env;
  spec.env = env.empty() ? base::environ_list() : env;
  // Nobody can answer a prompt here, so one would hang until the timeout. The other two keep
  // update notices and colour codes out of the text that is parsed or quoted in errors.
  spec.env.insert(spec.env.end(), {"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"});
  spec.dir = dir;
  spec.timeout = GhTimeout;
  spec.output_cap = kGhCap;
  // Error messages name just the subcommand, which keeps long queries out of them.
  std::string first = args.empty() ? "" : args.front();
  auto r = base::run(spec);
  if (!r) return base::failf(ErrUpstream, "gh {}: {}", first, r.error().message());
  // gh exits with 4 when it needs authentication. A killed run is excluded because its code says
  // nothing about the login.
  if (r->code == 4 && !r->timed_out) return base::fail(ErrNotConnected, "gh is not logged in (run `gh auth login`)");
  if (!r->ok()) {
    std::string how = r->timed_out ? fmt::format("killed after {} ms", GhTimeout.count()) : base::exit_text(*r);
    return base::fail(ErrUpstream, base::with_output(fmt::format("gh {}: {}", first, how), firstLine(r->err)));
  }
  // The cap counts each stream apart; only standard output makes the answer.
  if (r->capped && r->out.size() >= kGhCap)
    return base::failf(ErrUpstream, "gh {} printed more than {} bytes", first, kGhCap);
  return std::move(r->out);
}

// Turns the outcome of a login query into a status. It is shared by askGitHub and PRs, so both
// cache the same form; a failure becomes the displayed reason.
Status Service::statusOf(const base::Result<std::string>& login) {
  Status s;
  if (!login) {
    s.reason = Reason(login.error());
    return s;
  }
  s.connected = true;
  s.user = std::string(base::trim(*login));
  return s;
}

Status Service::askGitHub() { return statusOf(gh("", {"api", "user", "--jq", ".login"})); }

// Failures are cached just like successes. Only the background thread passes `refreshed`: a
// foreground caller that cleared the flag could let a second refresh start while the first still
// runs.
void Service::rememberGitHub(const Status& s, bool refreshed) {
  std::lock_guard lk(ghMu_);
  ghStatus_ = s;
  ghAt_ = std::chrono::steady_clock::now();
  if (refreshed) ghRefreshing_ = false;
}

// The age of the cached status decides. Below GitHubStatusFresh it is returned as is; from there
// up to GitHubStatusKeep it is returned at once while a thread fetches a new one; beyond that, or
// with nothing cached, the caller waits for gh.
Status Service::GitHubStatus() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<Status> kept;
  bool refresh = false;
  {
    std::lock_guard lk(ghMu_);
    if (ghStatus_ && now - ghAt_ < GitHubStatusKeep) {
      kept = ghStatus_;
      refresh = now - ghAt_ >= GitHubStatusFresh && !ghRefreshing_;
      // Claimed under the same lock that read the age, so of several callers arriving together one
      // starts the refresh.
      ghRefreshing_ = ghRefreshing_ || refresh;
    }
  }
  if (!kept) {
    // ghMu_ is not held while gh runs, so a slow command does not block readers of the cache.
    Status s = askGitHub();
    rememberGitHub(s, false);
    return s;
  }
  if (refresh) {
    // stopMu_ guards the thread handle and stopped_. Holding it across the join cannot deadlock,
    // since the thread takes ghMu_ and not stopMu_. The join is required: assigning to a
    // std::thread that is still joinable terminates the process.
    std::lock_guard lk(stopMu_);
    // The previous refresh has ended: it cleared ghRefreshing_ last.
    if (ghRefresh_.joinable()) ghRefresh_.join();
    // No thread may start after the stop, so the claim made above is given back.
    if (stopped_) {
      std::lock_guard g(ghMu_);
      ghRefreshing_ = false;
    } else {
      ghRefresh_ = std::thread([this] { rememberGitHub(askGitHub(), true); });
    }
  }
  return *kept;
}

base::Result<std::vector<PR>> Service::PRs() {
  auto login = gh("", {"api", "user", "--jq", ".login"});
  // The same question as the status's: its answer serves that too.
  rememberGitHub(statusOf(login), false);
  if (!login) return std::unexpected(login.error());
  // Travels as the GraphQL variable $q: gh sends every field except `query` as a variable, so the
  // search text needs no quoting.
  std::string q = "is:pr is:open archived:false sort:updated-desc author:" + std::string(base::trim(*login));
  auto out = gh("", {"api", "graphql", "-f", "q=" + q, "-f", std::string("query=") + kPRQuery});
  if (!out) return std::unexpected(out.error());
  auto v = base::parse_json(*out);
  if (!v) return base::failf(ErrUpstream, "gh api graphql: {}", v.error().message());
  std::vector<PR> prs;
  // member() passes null along, so an answer lacking any of these levels gives an empty list, not
  // an error.
  const base::json* list = member(member(member(&*v, "data"), "search"), "nodes");
  if (list && list->is_array())
    for (const auto& n : *list) {
      if (!n.is_object() || str(&n, "url").empty()) continue;  // hits that are no pull requests
      PR p;
      p.repo = str(member(&n, "repository"), "nameWithOwner");
      p.number = num(&n, "number");
      p.title = str(&n, "title");
      p.url = str(&n, "url");
      p.branch = str(&n, "headRefName");
      p.state = base::ascii_lower(str(&n, "state"));
      p.draft = base::get_bool(n, "isDraft").value_or(false);
      p.updated_at = time_ms(member(&n, "updatedAt"));
      prs.push_back(std::move(p));
    }
  return prs;
}

// Year 0 leaves the range out, and GitHub then answers with the past year. Otherwise 2024 asks
// from 2024-01-01T00:00:00Z to 2024-12-31T23:59:59Z. The weeks are flattened into one list of days
// in the order received.
base::Result<Service::Calendar> Service::Contributions(int year) {
  std::string range = year == 0 ? ""
                                : fmt::format("(from: \"{}-01-01T00:00:00Z\", to: \"{}-12-31T23:59:59Z\")", year, year);
  auto out = gh("", {"api", "graphql", "-f",
                     "query={ viewer { createdAt contributionsCollection" + range +
                         " { contributionCalendar { weeks { contributionDays { date contributionCount } } } } } }"});
  if (!out) return std::unexpected(out.error());
  auto v = base::parse_json(*out);
  if (!v) return base::failf(ErrUpstream, "gh api graphql: {}", v.error().message());
  Calendar c;
  const base::json* viewer = member(member(&*v, "data"), "viewer");
  std::string created = str(viewer, "createdAt");
  // The timestamp begins with the year: "2015-03-01T…" gives 2015. A shorter text leaves `since`
  // at its default.
  if (created.size() >= 4) c.since = std::atoi(created.substr(0, 4).c_str());
  const base::json* weeks = member(member(member(viewer, "contributionsCollection"), "contributionCalendar"), "weeks");
  if (weeks && weeks->is_array())
    for (const auto& w : *weeks)
      if (const base::json* days = member(&w, "contributionDays"); days && days->is_array())
        for (const auto& d : *days) c.days.push_back({str(&d, "date"), num(&d, "contributionCount")});
  return c;
}

// gh finds the repository from `dir`. All states are asked for, so a merged or closed pull request
// is found too. Only number, title, url and state are filled in.
base::Result<std::optional<PR>> Service::prForBranch(const std::string& dir, const std::string& branch) {
  auto out = gh(dir, {"pr", "list", "--head", branch, "--state", "all", "--limit", "1", "--json",
                      "number,title,url,state"});
  if (!out) return std::unexpected(out.error());
  auto v = base::parse_json(*out);
  if (!v || !v->is_array())
    return base::failf(ErrUpstream, "gh pr list: {}", v ? "not a list" : v.error().message());
  // No pull request is a normal outcome: a successful result holding an empty optional, distinct
  // from a failed query.
  if (v->empty() || !(*v)[0].is_object() || str(&(*v)[0], "url").empty()) return std::optional<PR>();
  const base::json& n = (*v)[0];
  PR p;
  p.number = num(&n, "number");
  p.title = str(&n, "title");
  p.url = str(&n, "url");
  p.state = str(&n, "state");
  return std::optional<PR>(std::move(p));
}

// Fetching the description is best effort: if it fails, the error is logged and the session still
// gets the heading with title and url.
std::string Service::IssueTask(const session::Issue& issue) {
  base::Result<std::string> desc = std::string();
  if (issue.Source == "linear") desc = LinearDescription(issue.ID);
  else desc = gh("", {"issue", "view", issue.URL, "--json", "body", "--jq", ".body"});
  if (!desc) {
    base::logf("issue {}: description not fetched: {}", issue.URL, desc.error().message());
    desc = std::string();
  }
  std::string source = issue.Source == "linear" ? "Linear" : issue.Source == "github" ? "GitHub" : "";
  std::string head = fmt::format("Work on {} issue {}: {}\n{}", source,
                                 issue.Identifier.empty() ? issue.ID : issue.Identifier, issue.Title, issue.URL);
  std::string text(base::trim(*desc));
  if (text.empty()) return head;
  // The cut may fall inside a multi-byte character: one of three bytes starting at offset 8190 has
  // just two within the 8192. drop_invalid_utf8 removes such a remnant.
  if (text.size() > kTaskDescription)
    text = base::drop_invalid_utf8(std::string_view(text).substr(0, kTaskDescription)) + "\n[\u2026 truncated]";
  return head + "\n\n" + text;
}

}  // namespace kiv::integrations
