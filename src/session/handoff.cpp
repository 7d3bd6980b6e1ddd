// Handoff notes: the note's text, its path and first write, the progress
// lines appended later, the continuation prompt and the worktree's commit.
#include "session/handoff.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "provider/limits.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/usage.h"
#include "vault/paths.h"
#include "vault/vault.h"

namespace kiv::session {

namespace {

constexpr size_t kGitTextMax = 4096;
constexpr size_t kSlugMax = 80;
constexpr size_t kLastOutputMax = 3000;
constexpr size_t kQuestionsMax = 5;

// The pieces point into text, which must outlive them. A line break at the end yields a last empty
// piece: "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

bool blank(std::string_view s) { return base::trim(s).empty(); }

// A git text as a note block shows it.
std::string orNone(const GitOut& g) { return blank(g.out) ? "(none)" : g.out; }

}  // namespace

// Standard error is merged in, so a failure's message can quote what git said. The output is
// trimmed and cut before the error is built, which bounds the error text as well, and an empty out
// means git printed nothing but white space.
GitOut git(std::string_view dir, const std::vector<std::string>& args) {
  GitOut g = gitRun(dir, true, args);
  std::string text(base::trim(g.out));
  if (text.size() > kGitTextMax) text = std::string(base::cut_utf8(text, kGitTextMax)) + "\n…";
  g.out = std::move(text);
  if (g.err)
    g.err = base::Error(
        base::with_output(fmt::format("git {}: {}", args.empty() ? "" : args.front(), g.err->message()), g.out));
  return g;
}

// Tidies terminal text for the note: line ends are trimmed, runs of empty lines shrink to one, and
// if the result is longer than n bytes its tail is kept, as the latest output matters most for the
// handoff. "a  \n\n\nb" becomes "a\n\nb".
std::string visible(std::string_view text, size_t n) {
  std::vector<std::string_view> kept;
  for (std::string_view line : splitLines(text)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    if (line.empty() && !kept.empty() && kept.back().empty()) continue;
    kept.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  if (out.size() > n) out = std::string(base::tail_utf8(out, n));
  return out;
}

// Tries the patterns of all providers, not just the session's own, because the work may continue
// on another one.
bool limitLine(std::string_view line) {
  for (const auto& [provider, patterns] : provider::Patterns()) {
    if (provider::Detect(provider, line, 1, 0).Hit) return true;
  }
  return false;
}

// Replaces whole lines, so the number of lines stays the same and the text around a limit message
// is untouched.
std::string scrubLimits(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (!first) out += '\n';
    first = false;
    if (limitLine(line)) out += kLimitRemoved;
    else out += line;
  }
  return out;
}

std::vector<std::string> questions(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(text)) {
    line = base::trim(line);
    // The length counts bytes after trimming: "ok?" has 3 and is dropped, "Why?" has 4 and is
    // kept.
    if (line.size() > 3 && line.ends_with('?')) out.emplace_back(line);
    if (out.size() == kQuestionsMax) break;
  }
  return out;
}

// Makes a title usable as one file name. Separators and control characters become dashes first,
// then blanks, dots and dashes are stripped from both ends: "../Fix: a/b" turns into "..-Fix- a-b"
// and then "Fix- a-b". The strip also keeps a title from giving a hidden file or a parent folder.
std::string handoffSlug(std::string_view title, std::string_view id) {
  static const re2::RE2 unsafe(R"([/\\:\x00-\x1f]+)");
  // The vault refuses names that are not UTF-8.
  std::string s = base::sanitize_utf8(title);
  re2::RE2::GlobalReplace(&s, unsafe, "-");
  size_t b = s.find_first_not_of(" .-"), e = s.find_last_not_of(" .-");
  std::string_view slug = b == std::string::npos ? std::string_view() : std::string_view(s).substr(b, e - b + 1);
  slug = base::cut_utf8(slug, kSlugMax);
  // A title made up of nothing but such characters leaves no slug, and the session id names the
  // note instead.
  return slug.empty() ? std::string(id) : std::string(slug);
}

std::string handoffPath(int64_t at, std::string_view title, std::string_view id, bool withID) {
  std::string p = "handoffs/" + base::local_day(at) + " " + handoffSlug(title, id);
  if (withID) p += " " + std::string(id);
  return p + ".md";
}

base::Status commitWorktree(std::string_view dir) {
  auto status = git(dir, {"status", "--porcelain"});
  if (status.err) return std::unexpected(*status.err);
  // git commit fails when there is nothing to commit, so an unchanged worktree has to return
  // success here.
  if (status.out.empty()) return {};
  // -A also stages untracked files and deletions, so new files of the agent are not left out of
  // the commit.
  if (auto add = git(dir, {"add", "-A"}); add.err) return std::unexpected(*add.err);
  if (auto commit = git(dir, {"commit", "-q", "-m", std::string(kHandoffCommit)}); commit.err)
    return std::unexpected(*commit.err);
  return {};
}

// Builds the whole note as text and saves nothing. It has to run before commitWorktree, or the
// diff against HEAD and the untracked list would come out empty.
std::string Manager::handoffNote(const provider::Hit& hit, std::string_view text, const Info& info,
                                 const std::vector<std::string>& msgs) {
  const int64_t t = now();
  std::string n = fmt::format("# Handoff: {}\n\n", info.Title);
  n += fmt::format("Written by kivd at {}: session `{}` ({}, profile `{}`) hit a usage limit.\n\n",
                   base::rfc3339_local(t), info.ID, info.Provider, info.Profile);
  n += "## Task\n\n";
  n += info.Task.empty() ? std::string("(no task was given when the session started)") : info.Task;
  n += "\n\n## What is done\n\n";
  n += fmt::format("Folder: `{}`\n\n", info.Cwd);
  // Used as a probe: the command fails outside a repository, and the other git calls are then
  // skipped.
  if (!git(info.Cwd, {"rev-parse", "--git-dir"}).ok()) {
    n += "Not a git repository, so nothing is committed and there is no diff.\n\n";
  } else {
    n += fmt::format("Uncommitted changes (`git diff --stat HEAD`):\n\n```\n{}\n```\n\n",
                     orNone(git(info.Cwd, {"diff", "--stat", "HEAD"})));
    n += fmt::format("Untracked files:\n\n```\n{}\n```\n\n",
                     orNone(git(info.Cwd, {"ls-files", "--others", "--exclude-standard"})));
    n += fmt::format("Latest commits:\n\n```\n{}\n```\n\n", orNone(git(info.Cwd, {"log", "--oneline", "-5"})));
    if (info.Worktree)
      n += fmt::format("These changes are committed on branch `{}` as `{}` before the switch.\n\n",
                       info.Worktree->Branch, kHandoffCommit);
    else
      n += "This session has no worktree: the folder is left as is (nothing committed, nothing stashed).\n\n";
  }

  n += "## What is next\n\nContinue the task from the state above. The previous agent's last output:\n\n";
  std::string last(base::trim(joinWith(msgs, "\n\n")));
  // The raw terminal text is a substitute for when there are no messages, or just blank ones.
  if (last.empty()) last = std::string(base::trim(visible(text, kLastOutputMax)));
  const std::string scrubbed = scrubLimits(last);
  // The agent's own text cannot close the fence around it.
  std::string shown = scrubbed;
  // The replacement is as long as the match, so at + 3 is the first byte not yet looked at.
  for (size_t at = shown.find("```"); at != std::string::npos; at = shown.find("```", at + 3))
    shown.replace(at, 3, "'''");
  n += fmt::format("```text\n{}\n```\n\n", blank(shown) ? "(none)" : shown);

  n += "## Open questions\n\n";
  // Searched in the scrubbed text, so a limit message that ends in a question mark is not listed
  // as the agent's question.
  auto qs = questions(scrubbed);
  if (qs.empty()) {
    n += "None recorded by the agent.\n\n";
  } else {
    for (const auto& q : qs) n += "- " + q + "\n";
    n += "\n";
  }

  // Stays empty when the profiles cannot be read or the old one is no longer listed; the note is
  // written all the same.
  std::string tag;
  if (auto profiles = Profiles()) {
    for (const Profile& p : *profiles)
      if (p.ID == info.Profile) tag = p.Tag;
  }
  const std::string resets = hit.ResetsAt <= 0 ? std::string("unknown") : base::rfc3339_local(hit.ResetsAt);
  n += "## Profile switch\n\n";
  std::string from = fmt::format("- From `{}`: {}, resets {}.", info.Profile, base::quote(hit.Raw), resets);
  // The finished line is tested, not just the raw message, since that is what a reader of the note
  // sees. On a match the quoted message gives way to the placeholder, while provider and reset
  // time remain.
  if (limitLine(from))
    from = fmt::format("- From `{}`: a {} limit message {}, resets {}.", info.Profile, info.Provider, kLimitRemoved,
                       resets);
  n += from + "\n";
  n += fmt::format("- To: the next available profile of tag group {}.\n", base::quote(tag));
  return n;
}

// A conflict on the plain name, as with two sessions of one title on the same day, leads to a
// second try with the session id in the name. Both tries use the same t, so the day in the name
// cannot change in between. The path returned is the one that was saved.
base::Result<std::string> Manager::saveHandoff(std::string_view note, const Info& info) {
  if (!Vault) return base::fail_plain("no notes vault");
  const int64_t t = now();
  std::string path = handoffPath(t, info.Title, info.ID, false);
  auto saved = Vault->Save(path, note, "");
  if (!saved && base::is(saved.error(), vault::ErrConflict)) {
    path = handoffPath(t, info.Title, info.ID, true);
    saved = Vault->Save(path, note, "");
  }
  if (!saved) return std::unexpected(saved.error());
  return path;
}

void Manager::noteLine(std::string_view path, std::string_view line) {
  if (!Vault) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto note = Vault->Note(path);
    if (!note) {
      base::logf("handoff {}: {}", path, note.error());
      return;
    }
    std::string content = std::move(note->Content);
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    content += '\n';
    content += line;
    content += '\n';
    // The Etag ties the save to the content just read, so a change made by someone else in between
    // gives a conflict and is not overwritten.
    auto saved = Vault->Save(path, content, note->Etag);
    if (saved) return;
    // Someone changed the note meanwhile: read it again, once.
    if (base::is(saved.error(), vault::ErrConflict)) continue;
    base::logf("handoff {}: {}", path, saved.error());
    return;
  }
}

// Joins the note, a git summary and a list of vault notes into the new session's first prompt, and
// shortens the note when the whole exceeds kPromptMax.
std::string Manager::handoffPrompt(std::string_view path, std::string_view content, const Info& info) {
  std::string summary;
  if (!git(info.Cwd, {"rev-parse", "--git-dir"}).ok()) {
    summary = "Not a git repository; no diff.";
  } else {
    auto show = git(info.Cwd, {"show", "--stat", "--format=%h %s", "HEAD"});
    // If HEAD is the handoff commit, the work is in it and a diff against HEAD would show nothing,
    // so the commit's own summary is used. The format prints the subject, which is what the search
    // looks for.
    summary = show.ok() && show.out.find(kHandoffCommit) != std::string::npos
                  ? show.out
                  : git(info.Cwd, {"diff", "--stat", "HEAD"}).out;
    if (blank(summary)) summary = "(none)";
  }
  std::vector<std::string> paths{std::string(path)};
  if (Vault) {
    if (auto listed = Vault->List("projects/" + projectOf(info))) {
      // At most five project notes follow the handoff note, so the prompt names no more than six
      // paths.
      for (size_t i = 0; i < listed->Notes.size() && i < 5; ++i) paths.push_back(listed->Notes[i].Path);
    }
  }
  auto build = [&](std::string_view note) {
    return fmt::format(
        "You are taking over a task from another coding agent that hit its usage limit. Read the handoff below, "
        "check the folder, then continue the task.\n\n{}\n\n## Git diff summary\n\n```\n{}\n```\n\n"
        "## Relevant notes in the KIV vault (kiv MCP tools: read_note)\n\n- {}\n",
        note, summary, joinWith(paths, "\n- "));
  };
  std::string prompt = build(content);
  if (prompt.size() <= kPromptMax) return prompt;
  // A longer argument would make the start fail, and the failover with it.
  const std::string marker =
      fmt::format("\n[handoff note cut to fit the command line; read all of it with read_note: {}]", path);
  // The bytes that stay whatever the note's length. With a prompt of 9000, a note of 6000 and a
  // marker of 100, around is 3100; a maximum of 8000 would leave room for 4900 bytes of note, and
  // 3100 + 4900 is 8000 again.
  const size_t around = prompt.size() - content.size() + marker.size();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge room when the rest alone
  // is over the maximum. In that case the note is cut to nothing and the marker still says where
  // to read it.
  const size_t room = kPromptMax > around ? kPromptMax - around : 0;
  prompt = build(std::string(base::cut_utf8(content, room)) + marker);
  base::logf("session {}: handoff prompt cut to {} bytes", info.ID, prompt.size());
  return prompt;
}

}  // namespace kiv::session
