// The end of a run: the run record, the agent's final answer (or why the run
// failed) and the ticket's next run state.
#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "board/board.h"
#include "board/check.h"
#include "board/run.h"
#include "board/sql.h"
#include "eventlog/log.h"
#include "eventlog/types.h"
#include "provider/output.h"
#include "session/session.h"

namespace kiv::board {
namespace {

// Serves both as the page limit and as the test for the last page in Board::answer.
constexpr int64_t kEventPage = 500;
constexpr size_t kTailMax = 2048;

// One stored output line; nothing when the payload is not one.
std::optional<Line> readLine(const std::string& payload) {
  auto v = base::parse_json(payload);
  if (!v || !v->is_object()) return std::nullopt;
  Line l;
  base::FieldReader r(*v, false);
  r.str("kind", l.kind).str("text", l.text);
  if (!r.finish()) return std::nullopt;
  // A missing or null raw leaves l.raw empty, which finalAnswer takes as no error and
  // Board::answer turns back into "null".
  if (const auto* raw = base::find_ci(*v, "raw"); raw && !raw->is_null()) l.raw = base::dump(*raw);
  return l;
}

}  // namespace

// Walks the lines in order, letting later results override earlier ones. A remaining failure
// outranks the exit code, and a non-zero exit code outranks an answer, so a run that answered and
// then exited with 1 still counts as failed.
Answer finalAnswer(std::string_view provider, const std::vector<Line>& lines, int exit_code) {
  std::string failure, tail, answer;
  for (const auto& l : lines) {
    if (l.kind == "stderr") {
      // Each stderr line replaces the one before, so only the last is quoted.
      tail = l.text;
      continue;
    }
    const bool error = !l.raw.empty() && provider::Parse(provider, l.raw).first.IsError;
    if ((provider == "claude" && l.kind.starts_with("result")) || (provider == "antigravity" && l.kind == "result")) {
      if (error) {
        failure = l.text.empty() ? l.kind : l.text;
        answer.clear();
      } else {
        answer = l.text;
        failure.clear();
      }
    } else if (provider == "codex" && l.kind == "item.completed/agent_message") {
      answer = l.text;
      // A message after an error clears the failure, so an error the run got past does not fail
      // it.
      failure.clear();
    } else if (provider == "codex" && error) {
      failure = l.text;
    }
  }
  if (!failure.empty()) return {false, "The run failed: " + failure};
  if (exit_code != 0) {
    std::string text = fmt::format("The run failed (exit code {}).", exit_code);
    std::string_view t = base::trim(tail);
    if (!t.empty()) {
      // This cut counts bytes and may split a character; drop_invalid_utf8 then removes the
      // fragment. If C3 A9 is split, the lone A9 goes.
      if (t.size() > kTailMax) t = t.substr(t.size() - kTailMax);
      text += "\n\n```\n" + base::drop_invalid_utf8(t) + "\n```";
    }
    return {false, std::move(text)};
  }
  if (!base::trim(answer).empty()) return {true, answer};
  return {false, "The run ended without an answer."};
}

// Problems with reading come back as a failed output with a text, so ended can post them on the
// ticket like a failed run.
Board::RunOutput Board::answer(const session::Info& info) {
  auto s = mgr.Get(info.ID);
  if (!s) return {false, "The run's session is gone: " + s.error().message(), {}};
  std::vector<Line> lines;
  for (int64_t after = 0;;) {
    auto page = (*s)->Events(after, kEventPage);
    if (!page) return {false, "Reading the run's output failed: " + page.error().message(), {}};
    for (const auto& e : *page) {
      // Advances for skipped events too; otherwise a full page of other event types would be
      // fetched again without end.
      after = e.Seq;
      if (e.Type != eventlog::kAgentMessage) continue;
      if (auto l = readLine(e.Payload)) lines.push_back(std::move(*l));
    }
    // A short page is the last one. Exactly 500 events cost a second read, which comes back empty.
    if (static_cast<int64_t>(page->size()) < kEventPage) break;
  }
  auto [ok, text] = finalAnswer(info.Provider, lines, info.ExitCode);
  std::vector<std::string> raws;
  raws.reserve(lines.size());
  // The "null" entries keep raws the same length as lines, in the same order.
  for (const auto& l : lines) raws.push_back(l.raw.empty() ? "null" : l.raw);
  return {ok, std::move(text), provider::Steps(info.Provider, raws)};
}

// Finds the ticket that was running this session, then writes the run record, the answer and the
// ticket's next state in one transaction. The reply target is taken out of answers first, so its
// entry goes even when no ticket is found.
void Board::ended(const session::Info& info) {
  std::lock_guard lk(mu);
  std::string reply;
  if (auto it = answers.find(info.ID); it != answers.end()) {
    reply = std::move(it->second);
    answers.erase(it);
  }
  Ticket t;
  {
    auto q = db.lease();
    auto ts = tickets(q, "WHERE session = ? AND run = 'running'", {info.ID});
    if (!ts || ts->empty()) return;
    t = std::move(ts->front());
  }
  RunOutput out = answer(info);
  auto st = tx([&](base::Lease& q) -> base::Status {
    auto a = agent(q, t.agent);
    if (!a) return std::unexpected(a.error());
    Comment rec;
    rec.author = a->name;
    rec.kind = "run";
    rec.session = info.ID;
    // Milliseconds become whole seconds, 12900 giving 12, and a clock set back gives 0 instead of
    // a negative time.
    rec.seconds = std::max<int64_t>(0, (now() - info.CreatedAt) / 1000);
    rec.steps = std::move(out.steps);
    if (auto r = addComment(q, t.id, std::move(rec)); !r) return std::unexpected(r.error());
    Comment ans;
    ans.author = out.ok ? a->name : "kiv";
    ans.body = out.text;
    ans.parent = reply;
    if (auto r = addComment(q, t.id, std::move(ans)); !r) return std::unexpected(r.error());
    // This condition has to match the CASE for status below, or the event and the stored status
    // would disagree.
    if (!t.chat && t.status == "in_progress")
      if (auto r = event(q, t.id, moved("in_progress", "review"), a->name); !r) return r;
    // SQL works out the right-hand sides from the old row, so setting requeue to 0 does not
    // disturb the test on it. A non-chat ticket in progress with requeue 1 ends up queued, in
    // review and with requeue 0.
    return run(q,
               "UPDATE board_tickets SET run = CASE WHEN requeue = 1 THEN 'queued' ELSE '' END, requeue = 0, "
               "failed = ?, status = CASE WHEN chat = 0 AND status = 'in_progress' THEN 'review' ELSE status END, "
               "updated_at = ? WHERE id = ?",
               {int64_t{!out.ok}, now(), t.id});
  });
  if (!st) base::logf("board: ticket {}: record the end of session {}: {}", t.id, info.ID, st.error().message());
  kickLocked();
  changed();
}

}  // namespace kiv::board
