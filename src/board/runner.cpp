// The scheduler: tickets queued for agents of this daemon run as headless
// sessions of the agent's profile, within each agent's run limit.
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/file.h"
#include "base/id.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "board/board.h"
#include "board/check.h"
#include "board/prompt.h"
#include "board/run.h"
#include "board/sql.h"
#include "session/profile.h"
#include "session/session.h"

namespace kiv::board {
namespace {

// The worktree record of an earlier run; nothing when the text is not one.
std::optional<session::Worktree> decodeWorktree(const std::string& text) {
  // A ticket whose last run had no worktree stores an empty text here, so this is the ordinary
  // case and launch goes on to pick another folder.
  if (text.empty()) return std::nullopt;
  auto v = base::parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  session::Worktree w;
  base::FieldReader r(*v, false);
  r.str("repo", w.Repo).str("path", w.Path).str("branch", w.Branch);
  if (!r.finish()) return std::nullopt;
  return w;
}

// Replaces every occurrence of from in s.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains from is not
  // replaced again. from must not be empty, as an empty text is found at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Cuts 16 bytes, 128 bits, into groups of five from the top: 25 full characters, then a last one
// made from the three bits left over.
std::string newNonce() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::string r = base::random_bytes(sizeof bytes);
    std::copy(r.begin(), r.end(), bytes);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits may fall off the top of acc: at most four are still unused when a byte arrives, so
    // only the low twelve matter.
    acc = (acc << 8) | b;
    bits += 8;
    // A first byte of 0xFF gives index 31, the character 7, and leaves three bits. The next byte
    // makes that eleven, enough for two characters with one bit left.
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// The replacements run on the finished literal. Made before the JSON step, their backslashes would
// themselves be escaped and the reader would get the text of the escape instead of the character.
std::string tomlString(std::string_view s) {
  std::string out;
  base::append_json_string(out, s);
  // JSON allows these raw; TOML does not take DEL, and the line separators
  // are kept out of anything that may be shown as script text.
  replaceAll(out, "\u2028", "\\u2028");
  replaceAll(out, "\u2029", "\\u2029");
  replaceAll(out, "\x7f", "\\u007f");
  return out;
}

std::vector<std::string> mcpArgs(std::string_view provider, std::string_view mcp, const std::string& mcp_json) {
  auto servers = parseMCP(mcp);
  // Checked before the provider, so claude is not pointed at a configuration file when there is no
  // server to configure.
  if (!servers || servers->empty()) return {};
  if (provider == "claude") return {"--mcp-config", mcp_json};
  if (provider != "codex") return {};
  std::vector<std::string> out;
  for (const auto& [name, s] : *servers) {  // a std::map: names in byte order
    std::string entries;
    // A url decides the form: command, args and env are then ignored. Otherwise a server x with
    // command npx and the one argument -y becomes the two arguments -c and mcp_servers.x={command
    // = "npx", args = ["-y"], env = {}}.
    if (!s.url.empty()) {
      entries = "url = " + tomlString(s.url);
    } else {
      entries = "command = " + tomlString(s.command) + ", args = [";
      for (size_t i = 0; i < s.args.size(); ++i) entries += (i ? ", " : "") + tomlString(s.args[i]);
      entries += "], env = {";
      bool first = true;
      for (const auto& [k, v] : s.env) {
        entries += (first ? "" : ", ") + tomlString(k) + " = " + tomlString(v);
        first = false;
      }
      entries += "}";
    }
    out.push_back("-c");
    out.push_back("mcp_servers." + name + "={" + entries + "}");
  }
  return out;
}

void Board::Start() {
  std::lock_guard lk(mu);
  kickLocked();
}

// Reads under short leases and holds none while a session starts: Create
// takes the connection itself. The queue is read as ids and agents; a whole
// ticket only when it starts. Each agent is read once per pass; its count of
// running tickets is read again for every ticket, after the starts before it
// were recorded.
void Board::kickLocked() {
  std::vector<std::pair<std::string, std::string>> queued;  // ticket, agent
  {
    auto q = db.lease();
    auto st = q.prepare("SELECT id, agent FROM board_tickets WHERE run = 'queued' ORDER BY queued_at, id");
    base::Status each = st ? (*st)->each([&] { queued.emplace_back((*st)->col_text(0), (*st)->col_text(1)); })
                           : base::Status(std::unexpected(st.error()));
    if (!each) {
      base::logf("board: queued tickets: {}", each.error().message());
      return;
    }
  }
  std::map<std::string, std::optional<Agent>> seen;  // nullopt: not found
  for (const auto& [id, agent_id] : queued) {
    const Agent* a = nullptr;
    std::optional<Ticket> t;
    {
      auto q = db.lease();
      auto it = seen.find(agent_id);
      if (it == seen.end()) {
        auto got = agent(q, agent_id);
        // Only "not found" is remembered in seen. Another error skips this ticket and leaves no
        // entry, so the agent's next ticket tries the read again.
        if (!got && !got.error().is(ErrNotFound)) {
          base::logf("board: ticket {}: {}", id, got.error().message());
          continue;
        }
        it = seen.emplace(agent_id, got ? std::optional<Agent>(std::move(*got)) : std::nullopt).first;
      }
      // Unknown here, or an agent of another daemon: it runs there after
      // the boards merge.
      if (!it->second || !it->second->home.empty()) continue;
      // The pointer outlives this block because a std::map does not move its elements.
      a = &*it->second;
      auto n = count(q, "SELECT COUNT(*) FROM board_tickets WHERE agent = ? AND run = 'running'", {a->id});
      if (!n) {
        base::logf("board: ticket {}: {}", id, n.error().message());
        continue;
      }
      // The ticket stays queued for a later pass. With a limit of 2, one run going and three
      // tickets queued, the first starts and the count then stops the other two; the loop goes on
      // because later tickets may belong to other agents.
      if (*n >= a->max_parallel) continue;
      auto got = ticket(q, id);
      if (!got) {
        base::logf("board: ticket {}: {}", id, got.error().message());
        continue;
      }
      t = std::move(*got);
    }
    startLocked(*t, *a);
  }
}

// Launches first, then records the outcome in one transaction. Both outcomes take the ticket out
// of 'queued': a failed start is reported as a comment and marked failed, so the next pass does
// not repeat it.
void Board::startLocked(const Ticket& t, const Agent& a) {
  auto info = launch(t, a);
  auto st = tx([&](base::Lease& q) -> base::Status {
    if (!info) {
      Comment c;
      c.author = "kiv";
      c.body = "The run did not start: " + info.error().message();
      c.parent = t.replyTo;
      if (auto r = addComment(q, t.id, std::move(c)); !r) return std::unexpected(r.error());
      return run(q, "UPDATE board_tickets SET run = '', requeue = 0, failed = 1, reply_to = '' WHERE id = ?", {t.id});
    }
    std::string status = t.status;
    if (!t.chat && t.status != "in_progress") {
      if (auto r = event(q, t.id, moved(t.status, "in_progress"), a.name); !r) return r;
      status = "in_progress";
    }
    std::string folder, worktree;
    // Without a worktree both columns are emptied, so the next launch chooses its folder afresh
    // instead of continuing in this one.
    if (info->Worktree) {
      folder = info->Cwd;
      worktree = session::worktree_json(*info->Worktree);
    }
    return run(q,
               "UPDATE board_tickets SET run = 'running', session = ?, status = ?, folder = ?, worktree = ?, "
               "requeue = 0, failed = 0, reply_to = '', updated_at = ? WHERE id = ?",
               {info->ID, status, folder, worktree, now(), t.id});
  });
  // The rollback leaves the ticket queued although its session runs. The session is killed so that
  // the next pass does not start a second one beside it.
  if (!st) {
    base::logf("board: ticket {}: record the run: {}", t.id, st.error().message());
    if (info) kill(info->ID);
    return;
  }
  // The update has cleared reply_to in the row, so the comment to answer is kept here under the
  // session's ID.
  if (info) answers[info->ID] = t.replyTo;
}

// Chooses the working folder in a fixed order: the worktree of the earlier run, the project's
// folder, the agent's folder and, for chats only, the home folder. It writes nothing to the board;
// startLocked turns its error into a comment.
base::Result<session::Info> Board::launch(const Ticket& t, const Agent& a) {
  auto ps = mgr.Profiles();
  if (!ps) return std::unexpected(ps.error());
  auto profile = std::find_if(ps->begin(), ps->end(), [&](const session::Profile& p) { return p.ID == a.profile; });
  if (profile == ps->end())
    return base::fail_plain(fmt::format("the agent's profile {} does not exist on this daemon", base::quote(a.profile)));

  std::string project;
  std::vector<Comment> cs;
  {
    auto q = db.lease();
    if (!t.project.empty() && !t.chat) {
      auto st = q.prepare("SELECT folder FROM board_projects WHERE name = ?");
      if (!st) return std::unexpected(st.error());
      (*st)->bind(1, t.project);
      auto row = (*st)->step();
      if (!row) return std::unexpected(row.error());
      if (*row) project = (*st)->col_text(0);
    }
    auto r = comments(q, t.id, 30, true);
    if (!r) return std::unexpected(r.error());
    cs = std::move(*r);
  }

  session::CreateReq req;
  req.Mode = std::string(session::kHeadless);
  req.Board = true;
  req.Profile = a.profile;
  req.Title = a.name + ": " + t.title;
  req.Task = t.title;
  req.Permission = a.permission;
  std::optional<session::Worktree> previous;
  // Both the folder on disk and a readable record are needed. If either is missing, the ticket
  // starts over from its project or agent folder.
  if (!t.folder.empty() && base::is_dir(t.folder)) previous = decodeWorktree(t.worktree);
  if (previous) {
    req.Cwd = t.folder;
    req.InWorktree = std::move(previous);
  } else if (!project.empty()) {
    req.Cwd = project;
    req.Worktree = true;
  } else if (!a.folder.empty()) {
    req.Cwd = a.folder;
  } else if (!t.chat) {
    return base::fail_plain("no folder: the ticket's project has no folder on this daemon and the agent has none");
  } else {
    req.Cwd = base::home_dir();
    if (req.Cwd.empty()) return base::fail_plain("the home folder is unknown");
  }

  const std::string folder = agentDir(a.id);
  req.Prompt = fitPrompt(folder, cs, newNonce(), a, t);
  req.ExtraArgs = mcpArgs(profile->Provider, a.mcp, folder + "/mcp.json");
  if (!a.model.empty()) {
    req.ExtraArgs.push_back("--model");
    req.ExtraArgs.push_back(a.model);
  }
  auto info = mgr.Create(req);
  // A project folder need not be a git repository. The second attempt runs in that folder itself,
  // without a worktree; other errors go back to the caller.
  if (!info && info.error().is(session::ErrNotGitRepo)) {
    req.Worktree = false;
    info = mgr.Create(req);
  }
  return info;
}

void Board::kill(std::string_view session_id) {
  if (session_id.empty()) return;
  auto s = mgr.Get(session_id);
  if (!s) return;
  std::ignore = (*s)->Kill();
}

// Runs on the manager's task, perhaps inside Create with mu and the manager's
// locks held: it only hands the end to the worker.
void Board::SessionChanged(const session::Info& info) {
  // Any status but running counts as an end. endsMu is separate from mu because the caller may
  // already hold mu.
  if (info.Status == session::kRunning) return;
  std::lock_guard lk(endsMu);
  if (stopped) return;
  ends.push_back(info);
  // The worker starts with the first end. The check is made under endsMu, so two ends arriving
  // together cannot start two threads.
  if (!worker.joinable()) worker = std::thread([this] { endLoop(); });
  endsCv.notify_one();
}

void Board::endLoop() {
  std::unique_lock lk(endsMu);
  for (;;) {
    endsCv.wait(lk, [&] { return stopped || !ends.empty(); });
    if (stopped) return;
    session::Info info = std::move(ends.front());
    ends.erase(ends.begin());
    // info was moved out first, so SessionChanged can add further ends while this one is handled,
    // without waiting for it.
    lk.unlock();
    ended(info);
    lk.lock();
  }
}

void Board::Stop() {
  std::thread w;
  {
    std::lock_guard lk(endsMu);
    stopped = true;
    ends.clear();
    // The thread is taken out under the lock but joined after it, since the worker needs endsMu to
    // see stopped. A second call finds nothing to join. Tickets left 'running' are settled by Open
    // at the next start.
    w = std::move(worker);
  }
  endsCv.notify_all();
  if (w.joinable()) w.join();
}

Board::~Board() { Stop(); }

}  // namespace kiv::board
