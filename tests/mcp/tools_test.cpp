// The tools against a fake daemon: what they ask the API, how they read and
// write notes through it (etag conflicts included), and the texts an agent
// gets back.
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "base/json.h"
#include "mcp/server.h"
#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"

namespace kiv::mcp {
namespace {

using kiv::testing::FakeHTTP;
using kiv::testing::http_reply;
using kiv::testing::Recorded;

// In milliseconds, like every updated_at here. The 30 seconds are there to be dropped: stamps in
// the expected texts stop at the minute, 09:05.
constexpr int64_t kMarch7 = 1741338330000;  // 2025-03-07 09:05:30 UTC

// Takes what lies between the first and the last blank of the request line, so "GET
// /v1/note?path=a HTTP/1.1" gives "/v1/note?path=a". The query stays percent-encoded, which lets
// tests check the escaping itself.
std::string target(const Recorded& r) {
  size_t sp = r.request_line.find(' ');
  return r.request_line.substr(sp + 1, r.request_line.rfind(' ') - sp - 1);
}

std::string query_value(const std::string& tgt, const std::string& key) {
  size_t q = tgt.find('?');
  std::string query = q == std::string::npos ? "" : tgt.substr(q + 1);
  // The leading "&" lets the first parameter match like the others and stops a key from matching
  // the tail of a longer name. It also shifts positions by one, so the index found is that of the
  // key in the unprefixed query: for "limit=10&path=x" and "path" it is 9, and 9 + 4 + 1 = 14 is
  // where "x" starts.
  size_t at = ("&" + query).find("&" + key + "=");
  if (at == std::string::npos) return "";
  std::string raw = query.substr(at + key.size() + 1);
  // Cut before decoding, so an escaped %26 inside the value isn't taken for the next separator.
  raw = raw.substr(0, raw.find('&'));
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%') {
      // Decodes one byte, not one character: %C3%A9 becomes the two UTF-8 bytes of é in two
      // rounds. The loop's own increment steps over the third character of the escape.
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string ok(const base::json& body) {
  return http_reply(200, "OK", "application/json", body.dump());
}
std::string api_error(int status, const std::string& reason, const std::string& code,
                      const std::string& message) {
  // The JSON shape of an API failure. In the tool's error text the tests expect only the message,
  // after "Error: ".
  return http_reply(status, reason, "application/json",
                    base::json({{"error", {{"code", code}, {"message", message}}}}).dump());
}

// A notes store behind the note routes, with the API's etag rule: a write
// names the etag it was based on ("" for a new note) and gets 409 when the
// note changed, appeared or vanished.
struct FakeNote {
  std::string content;
  std::vector<std::string> tags;
  int64_t updated_at = kMarch7;
  // When empty, note_json uses the path as title, which is why some expected headings are paths.
  std::string title;
  bool ghost = false;  // listed, but gone when read
};

// Each test fills notes_ and perhaps the hooks, then calls agent(), which runs a real tool with a
// client pointed at server_. The server hands each request to answer(), which replies from that
// state. The test then checks the returned text, the stored notes and the requests recorded.
class Tools : public ::testing::Test {
 protected:
  // The expected stamps are written in UTC, so the zone is fixed for the whole process before the
  // first test. tzset makes the C library take up the changed variable.
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Runs before each test's body, so the token file is in the directory client() passes on, and
  // the handler is set, before a tool can send a request.
  void SetUp() override {
    std::ofstream(tmp_.path / "daemon.token") << std::string(64, 'a');
    server_.handler([this](const Recorded& r) { return answer(r); });
  }

  // Depends on the content alone, so a changed tag or time causes no conflict. It is never empty,
  // even for an empty note, which keeps "exists but is empty" apart from the "" that stands for no
  // note.
  static std::string etag(const std::string& content) {
    return std::to_string(std::hash<std::string>{}(content));
  }
  // Call it only for a path known to exist: the map's [] would otherwise add an empty note. links_
  // and backlinks_ are shared, so every note reports the same ones.
  base::json note_json(const std::string& path) {
    const FakeNote& n = notes_[path];
    return {{"path", path},          {"title", n.title.empty() ? path : n.title},
            {"content", n.content},  {"etag", etag(n.content)},
            {"tags", n.tags},        {"updated_at", n.updated_at},
            {"links", links_},       {"backlinks", backlinks_}};
  }

  std::string answer(const Recorded& r) {
    std::string tgt = target(r);
    std::string method = r.request_line.substr(0, r.request_line.find(' '));
    if (extra_) {
      // An empty string from extra_ means "not handled" and falls through to the note routes, so a
      // test can override one method or path and keep the rest of the store working.
      if (auto reply = extra_(method, tgt); !reply.empty()) return reply;
    }
    if (tgt.starts_with("/v1/notes?")) {
      std::string folder = query_value(tgt, "folder");
      base::json list = base::json::array();
      // The map yields notes in path order, so any newest-first order in a tool's text must come
      // from the tool. Ghosts are listed too. The added "/" keeps a folder from matching a longer
      // name, and the match respects case.
      for (const auto& [p, n] : notes_)
        if (folder.empty() || p.starts_with(folder + "/"))
          list.push_back({{"path", p}, {"tags", n.tags}, {"updated_at", n.updated_at}});
      return ok({{"folders", base::json::array()}, {"notes", list}});
    }
    if (tgt.starts_with("/v1/note?")) {
      std::string path = query_value(tgt, "path");
      // count comes first because [] on a missing path would create the note and make it exist for
      // later requests.
      bool exists = notes_.count(path) && !notes_[path].ghost;
      if (method == "GET") {
        if (!exists) return api_error(404, "Not Found", "not_found", "not found: " + path);
        return ok(note_json(path));
      }
      if (before_put_) {
        // The hook is taken out and cleared before it runs, so it fires for one write only and a
        // retry meets an undisturbed store. The explicit null is needed because a moved-from
        // std::function has no specified state.
        auto hook = std::move(before_put_);
        before_put_ = nullptr;
        hook();
        // The hook may have created the note, so the earlier answer could be stale.
        exists = notes_.count(path) > 0;
      }
      base::json body = base::json::parse(r.body);
      // Example: a client read "a\n" and the hook then stored "a\nother\n". The etag wanted is now
      // that of the longer text, the one sent is that of "a\n", and the write gets 409.
      std::string want = exists ? etag(notes_[path].content) : "";
      if (body["base_etag"] != want)
        return api_error(409, "Conflict", "conflict", "conflict: note changed since it was read");
      // Only the content changes: an existing note keeps its tags, title and time, and a new one
      // gets the defaults of FakeNote.
      notes_[path].content = body["content"];
      return ok(note_json(path));
    }
    // Plain text rather than the JSON error shape, as for a route the daemon doesn't know. The
    // last Drive checks rely on this reply.
    return http_reply(404, "Not Found", "text/plain", "404 page not found\n");
  }

  // What the agent reads: the tool's text or its error text.
  std::string agent(const std::string& tool, const std::string& args) {
    const Tool* t = find_tool(tool);
    EXPECT_TRUE(t) << tool;
    // EXPECT_TRUE records the failure but goes on, and the ASSERT forms can't be used in a
    // function that returns a value, so the null case is left by hand.
    if (!t) return "";
    auto text = t->run(client(), args);
    return text ? *text : toolError(text.error(), server_.addr());
  }
  // Lists every request since the test began, oldest first, as "METHOD target". Nothing resets it
  // between agent calls, so tests look at back() for the latest or front() for the first.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      out.push_back(r.request_line.substr(0, r.request_line.find(' ')) + " " + target(r));
    return out;
  }
  Client client() { return NewClient(server_.addr(), tmp_.str()); }

  kiv::testing::TempDir tmp_{"kiv-mcp-tools"};
  // Read and changed by answer() while a tool runs, and by the test body between agent calls.
  std::map<std::string, FakeNote> notes_;
  base::json links_ = base::json::array(), backlinks_ = base::json::array();
  // Runs once, after a write request arrives and before its etag is checked: the moment when
  // another writer could get in between.
  std::function<void()> before_put_;
  // Answers first where it returns a reply (called with the server's lock
  // held: it must not ask the server for its requests).
  std::function<std::string(const std::string& method, const std::string& target)> extra_;
  FakeHTTP server_;  // last: its thread stops before the state it reads goes
};

TEST_F(Tools, SearchAsksWithTheEscapedQueryAndAClampedLimit) {
  extra_ = [](const std::string&, const std::string& tgt) {
    if (!tgt.starts_with("/v1/search?")) return std::string();
    return ok({{"hits", base::json::array()}});
  };
  struct Case {
    std::string args, target;
  };
  // A limit from 1 to 50 is sent as given. Anything outside, or none, becomes the default 10, so
  // 51 gives 10 and not 50. The last case shows that the argument name matches without regard to
  // case and that outer blanks of the query are kept and escaped.
  std::vector<Case> cases = {
      {R"({"query":"lease"})", "/v1/search?q=lease&limit=10"},
      {R"({"query":"lease","limit":0})", "/v1/search?q=lease&limit=10"},
      {R"({"query":"lease","limit":51})", "/v1/search?q=lease&limit=10"},
      {R"({"query":"lease","limit":-3})", "/v1/search?q=lease&limit=10"},
      {R"({"query":"lease","limit":50})", "/v1/search?q=lease&limit=50"},
      {R"({"query":"lease","limit":1})", "/v1/search?q=lease&limit=1"},
      {R"({"Query":" a b&c/\u00e9=%+ "})",
       "/v1/search?q=+a+b%26c%2F%C3%A9%3D%25%2B+&limit=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The text is ignored here because only the request matters.
    agent("search_notes", c.args);
    EXPECT_EQ(targets().back(), "GET " + c.target);
  }
  EXPECT_EQ(agent("search_notes", R"({"query":"zz \"top\""})"), R"(No notes match "zz \"top\"".)");
}

TEST_F(Tools, SearchListsHitsInTheDaemonsOrder) {
  extra_ = [](const std::string&, const std::string& tgt) {
    // A number where a hit object belongs must produce an error text, not an empty result. This
    // test has to precede the general search prefix, which would match as well.
    if (tgt.starts_with("/v1/search?q=bad")) return ok({{"hits", {5}}});
    if (!tgt.starts_with("/v1/search?")) return std::string();
    // The \x01 and \x02 marks vanish from the snippet, and each run of white space becomes one
    // blank. The attachment is named only when not empty, and the unknown field "extra" is
    // ignored. b.md stays ahead of a.md, so hits aren't sorted by path.
    return ok({{"hits",
                {{{"path", "b.md"}, {"title", "B <x>"}, {"where", "body"},
                  {"snippet", "the \x01lease\x02\n\n  fencing\t "}, {"attachment", ""},
                  {"updated_at", kMarch7}},
                 {{"path", "a.md"}, {"title", "A"}, {"where", "ocr"}, {"snippet", "x"},
                  {"attachment", "scan.png"}, {"updated_at", 0}, {"extra", 1}}}}});
  };
  EXPECT_EQ(agent("search_notes", R"({"query":"lease"})"),
            "2 result(s) for \"lease\":\n"
            "\n- b.md\n  title: B <x> | matched: body | updated: 2025-03-07 09:05\n  the lease fencing\n"
            "\n- a.md\n  title: A | matched: ocr in scan.png | updated: 1970-01-01 00:00\n  x\n");
  EXPECT_EQ(agent("search_notes", R"({"query":"bad"})"),
            "Error: json: cannot unmarshal number 5 into field \"hits\" of type object");
}

TEST_F(Tools, ReadNoteAndBacklinks) {
  notes_["Inbox.md"] = {"# Inbox\n\nhello\n", {"a", "b/c"}, kMarch7};
  // A resolved link is shown by its path, an unresolved one by its target with a remark.
  links_ = {{{"target", "Other"}, {"path", "dir/Other.md"}, {"resolved", true}},
            {{"target", "Missing"}, {"path", ""}, {"resolved", false}}};
  // The path is trimmed and given its ".md" before the request, so " Inbox " reads Inbox.md.
  EXPECT_EQ(agent("read_note", R"({"path":" Inbox "})"),
            "path: Inbox.md\ntags: a, b/c\nlinks: dir/Other.md, Missing (no such note)\n"
            "updated: 2025-03-07 09:05\n\n# Inbox\n\nhello\n");
  EXPECT_EQ(targets().back(), "GET /v1/note?path=Inbox.md");
  // The extension is compared with case: Inbox.MD is another note.
  EXPECT_EQ(agent("read_note", R"({"path":"Inbox.MD"})"), "Error: not found: Inbox.MD.md");
  EXPECT_EQ(targets().back(), "GET /v1/note?path=Inbox.MD.md");

  EXPECT_EQ(agent("get_backlinks", R"({"path":"Inbox"})"), "No notes link to Inbox.md.");
  backlinks_ = {{{"path", "x.md"}, {"title", "X"}, {"snippet", "see \x01[[Inbox]]\x02\nnow"}},
                {{"path", "y.md"}, {"title", "Y"}, {"snippet", ""}}};
  // An empty snippet still gets its indented line, hence the two blanks after y.md.
  EXPECT_EQ(agent("get_backlinks", R"({"path":"Inbox.md"})"),
            "2 note(s) link to Inbox.md:\n\n- x.md (X)\n  see [[Inbox]] now\n\n- y.md (Y)\n  \n");
  EXPECT_EQ(agent("get_backlinks", R"({"path":"nope"})"), "Error: not found: nope.md");
}

TEST_F(Tools, WriteCreatesOrReplaces) {
  EXPECT_EQ(agent("write_note", R"({"path":"new","content":""})"), "Created new.md (0 bytes).");
  // The whole body is compared, so an extra field would fail too. The empty base_etag says that
  // the preceding read found no note.
  EXPECT_EQ(base::json::parse(server_.requests().back().body),
            base::json({{"content", ""}, {"base_etag", ""}}));
  // The size counts bytes: é takes two in UTF-8, so "héllo" is 6. The note being replaced is empty
  // but exists, so this must say "Replaced".
  EXPECT_EQ(agent("write_note", R"({"path":"new.md","content":"héllo"})"),
            "Replaced new.md (6 bytes).");
  EXPECT_EQ(notes_["new.md"].content, "héllo");
  // Each write is one read, to learn the etag, followed by one PUT.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/note?path=new.md",
                                                 "PUT /v1/note?path=new.md",
                                                 "GET /v1/note?path=new.md",
                                                 "PUT /v1/note?path=new.md"}));
}

TEST_F(Tools, AppendAddsOneLine) {
  notes_["n.md"] = {"a"};
  // "a" lacks a line end, so one is put in before the text, and the text's two line ends are
  // reduced to one: "a\nline\n" is 7 bytes.
  EXPECT_EQ(agent("append_note", R"({"path":"n","text":"line\n\n"})"),
            "Appended to n.md (now 7 bytes).");
  EXPECT_EQ(notes_["n.md"].content, "a\nline\n");
  // Leading blanks are part of the text and stay. The note already ends in a newline, so no empty
  // line appears.
  agent("append_note", R"({"path":"n","text":"  more"})");
  EXPECT_EQ(notes_["n.md"].content, "a\nline\n  more\n");
  EXPECT_EQ(agent("append_note", R"({"path":"fresh","text":"first\n"})"),
            "Created fresh.md with the text.");
  EXPECT_EQ(notes_["fresh.md"].content, "first\n");
}

// Another writer between the read and the write: the append is formed again
// on the other writer's content, so neither text is lost.
TEST_F(Tools, AppendRedoneOnceAfterAConflict) {
  notes_["n.md"] = {"a\n"};
  before_put_ = [this] { notes_["n.md"].content = "a\nother\n"; };
  // The first PUT fails on the hook's change. The tool reads again and appends to "a\nother\n",
  // which makes 8 + 5 = 13 bytes.
  EXPECT_EQ(agent("append_note", R"({"path":"n","text":"mine"})"),
            "Appended to n.md (now 13 bytes).");
  EXPECT_EQ(notes_["n.md"].content, "a\nother\nmine\n");

  // The note appears between the read and the write of a create.
  before_put_ = [this] { notes_["late.md"] = {"theirs"}; };
  // The first PUT carries an empty base_etag and fails because the note now exists. The retry
  // finds "theirs", so the message says "Appended", not "Created": 7 + 5 = 12 bytes.
  EXPECT_EQ(agent("append_note", R"({"path":"late","text":"mine"})"),
            "Appended to late.md (now 12 bytes).");
  EXPECT_EQ(notes_["late.md"].content, "theirs\nmine\n");

  // A second conflict is reported, and nothing was overwritten.
  notes_["busy.md"] = {"x"};
  int writes = 0;
  extra_ = [&](const std::string& method, const std::string& tgt) {
    // Only the PUT is refused. Reads still reach notes_, so the tool gets a fresh etag and fails
    // again all the same.
    if (method == "PUT" && tgt.starts_with("/v1/note?path=busy")) {
      ++writes;
      return api_error(409, "Conflict", "conflict", "conflict: note changed since it was read");
    }
    return std::string();
  };
  EXPECT_EQ(agent("append_note", R"({"path":"busy","text":"mine"})"),
            "Error: conflict: note changed since it was read");
  // The first attempt and exactly one retry.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(notes_["busy.md"].content, "x");
}

TEST_F(Tools, ProjectNotesByFolderAndTag) {
  notes_["projects/kiv/a.md"] = {"A", {}, 5};
  notes_["Projects/KIV/b.md"] = {"B", {}, 4};
  notes_["x.md"] = {"X", {"project/kiv"}, 3};
  notes_["y.md"] = {"Y", {"misc", "project/kiv/sub"}, 2};
  // This and the next two must not match: a longer tag, a longer folder name, and a note beside
  // the folder rather than in it. Their time, 9, is the newest, so a wrong match would head the
  // list.
  notes_["z.md"] = {"Z", {"project/kivx"}, 9};
  notes_["projects/kivx/c.md"] = {"C", {}, 9};
  notes_["projects/kiv.md"] = {"D", {}, 9};
  std::string text = agent("get_project_context", R"({"project":"Kiv"})");
  // An empty folder asks for all notes. The tool has to select by itself, since a note can belong
  // by tag alone or by a folder spelled in another case.
  EXPECT_EQ(targets().front(), "GET /v1/notes?folder=");
  EXPECT_EQ(text,
            "Project \"Kiv\": 4 note(s), newest first.\n"
            "\n## projects/kiv/a.md\npath: projects/kiv/a.md | tags:  | updated: 1970-01-01 00:00\n\nA\n"
            "\n## Projects/KIV/b.md\npath: Projects/KIV/b.md | tags:  | updated: 1970-01-01 00:00\n\nB\n"
            "\n## x.md\npath: x.md | tags: project/kiv | updated: 1970-01-01 00:00\n\nX\n"
            "\n## y.md\npath: y.md | tags: misc, project/kiv/sub | updated: 1970-01-01 00:00\n\nY\n");
  // The folder searched is shown as the caller spelled it, while the tag and the suggested path
  // are in lower case.
  EXPECT_EQ(agent("get_project_context", R"({"project":"No_pe"})"),
            "No notes for project \"No_pe\" yet (nothing under projects/No_pe/ or tagged "
            "#project/no_pe). Create one with write_note, e.g. projects/no_pe/Overview.md.");
}

TEST_F(Tools, ProjectContextShowsTenInFullAndListsThirtyOlder) {
  for (int i = 0; i < 45; ++i)
    notes_["projects/kiv/n" + std::to_string(i) + ".md"] = {"body " + std::to_string(i), {}, 1000 + i};
  std::string text = agent("get_project_context", R"({"project":"kiv"})");
  // Counts occurrences, moving on by one character after each match.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(text.starts_with("Project \"kiv\": 45 note(s), newest first.\n\n## projects/kiv/n44.md\n"))
      << text;
  EXPECT_EQ(count("\n## "), 10u);
  // n44 down to n35 are shown in full, leaving 45 - 10 = 35. The figure counts all older notes,
  // though only 30 of them are listed.
  EXPECT_NE(text.find("\nbody 35\n\n35 older note(s), not shown (read_note them if relevant):\n"
                      "- projects/kiv/n34.md\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(count("\n- projects/"), 30u);
  // The list runs from n34 to n5; n4 to n0 are covered only by the count.
  EXPECT_TRUE(text.ends_with("- projects/kiv/n5.md\n")) << text;
}

TEST_F(Tools, HandoffsCutLongNotesAndSkipVanishedOnes) {
  std::string ascii(5000, 'a');
  // The é occupies bytes 2999 and 3000, so a cut at 3000 bytes would split it. The cut moves back
  // to 2999, and of 5001 bytes 2002 remain.
  std::string wide = std::string(2999, 'b') + "\u00e9" + std::string(2000, 'c');
  notes_["handoffs/gone.md"] = {"", {}, 50, "", true};
  notes_["handoffs/ascii.md"] = {ascii, {"t"}, 40, "Ascii"};
  notes_["handoffs/wide.md"] = {wide, {}, 30, "Wide"};
  notes_["handoffs/small.md"] = {"\n  small  \n", {}, kMarch7, "Small"};
  notes_["handoffs/old.md"] = {"old", {}, 10, "Old"};
  notes_["other/x.md"] = {"x"};
  // A limit of 0 means the default 3. The three newest are small, gone and ascii; gone can't be
  // read, so the heading says 3 while two sections follow, and wide doesn't move up.
  std::string text = agent("get_recent_handoffs", R"({"limit":0})");
  EXPECT_EQ(targets().front(), "GET /v1/notes?folder=handoffs");
  EXPECT_EQ(text,
            "3 most recent handoff note(s), newest first.\n"
            "\n## Small\npath: handoffs/small.md | tags:  | updated: 2025-03-07 09:05\n\nsmall\n"
            "\n## Ascii\npath: handoffs/ascii.md | tags: t | updated: 1970-01-01 00:00\n\n" +
                std::string(3000, 'a') +
                "\n[\u2026 trimmed, 2000 more bytes: read_note for the rest]\n");
  // A fourth place brings in wide, the next by time.
  text = agent("get_recent_handoffs", R"({"limit":4})");
  EXPECT_NE(text.find("\n## Wide\npath: handoffs/wide.md | tags:  | updated: 1970-01-01 00:00\n\n" +
                      std::string(2999, 'b') +
                      "\n[\u2026 trimmed, 2002 more bytes: read_note for the rest]\n"),
            std::string::npos)
      << text;
  // The limit exceeds what is there, so the heading gives the five notes listed under handoffs/,
  // the vanished one included.
  text = agent("get_recent_handoffs", R"({"limit":10})");
  EXPECT_TRUE(text.starts_with("5 most recent handoff note(s), newest first.\n")) << text;
  EXPECT_TRUE(text.ends_with("\n## Old\npath: handoffs/old.md | tags:  | updated: 1970-01-01 00:00\n\nold\n"))
      << text;
  EXPECT_EQ(text.find("gone"), std::string::npos);

  notes_.clear();
  EXPECT_EQ(agent("get_recent_handoffs", "{}"), "No handoff notes yet (none under handoffs/).");
}

TEST_F(Tools, DriveSearchAndRead) {
  extra_ = [](const std::string&, const std::string& tgt) {
    // The exact match for an empty query must come before the prefix below, which would match it
    // too.
    if (tgt == "/v1/drive/search?q=")
      return ok({{"files", base::json::array()}});
    if (tgt.starts_with("/v1/drive/search?"))
      return ok({{"files",
                  {{{"id", "1a"}, {"name", "Plan"}, {"mime", "application/vnd.google-apps.document"},
                    {"url", "https://docs.google.com/document/d/1a"}, {"modified_at", kMarch7}},
                   {{"id", "2b"}, {"name", "x.csv"}, {"mime", "text/csv"}, {"url", "u"},
                    {"modified_at", 0}}}}});
    if (tgt.starts_with("/v1/drive/file?id=1a"))
      return ok({{"file", {{"id", "1a"}, {"name", "Plan"}, {"mime", "text/plain"}, {"url", "u"},
                           {"modified_at", kMarch7}}},
                 {"content", "# Plan\n<b>&</b>\n"}});
    if (tgt.starts_with("/v1/drive/file?"))
      return api_error(400, "Bad Request", "not_connected", "not connected: Google Drive");
    return std::string();
  };
  EXPECT_EQ(agent("drive_search", R"({"query":"q3 plan"})"),
            "2 Drive file(s):\n"
            "\n- Plan\n  id: 1a | type: application/vnd.google-apps.document | modified: "
            "2025-03-07 09:05\n  https://docs.google.com/document/d/1a\n"
            "\n- x.csv\n  id: 2b | type: text/csv | modified: 1970-01-01 00:00\n  u\n");
  EXPECT_EQ(targets().back(), "GET /v1/drive/search?q=q3+plan");
  EXPECT_EQ(agent("drive_search", "{}"), "No Drive files match \"\".");
  EXPECT_EQ(agent("drive_read", R"({"file_id":"1a"})"),
            "name: Plan\ntype: text/plain\nlink: u\nmodified: 2025-03-07 09:05\n\n# Plan\n<b>&</b>\n");
  // Unlike a note path, the file id is sent as given: its blanks are escaped, not trimmed.
  EXPECT_EQ(agent("drive_read", R"({"file_id":" a/b "})"), "Error: not connected: Google Drive");
  EXPECT_EQ(targets().back(), "GET /v1/drive/file?id=+a%2Fb+");

  // A daemon without the Drive routes answers its plain-text 404.
  extra_ = nullptr;
  // With no JSON error to quote, the text falls back on the HTTP status.
  EXPECT_EQ(agent("drive_search", R"({"query":"x"})"), "Error: 404 Not Found");
  EXPECT_EQ(agent("drive_read", R"({"file_id":"x"})"), "Error: 404 Not Found");
}

TEST(ToolHelpers, StampAndSnippet) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(stamp(kMarch7), "2025-03-07 09:05");
  // One millisecond before 1970 must round down to the minute before; truncating toward zero would
  // give 1970-01-01 00:00.
  EXPECT_EQ(stamp(-1), "1969-12-31 23:59");
  // Marks are removed without leaving a blank, so "a" and "b" join, while a run of white space
  // becomes one blank and the ends are trimmed. The literal is split because b is a hex digit and
  // would otherwise be read as part of the \x01 escape.
  EXPECT_EQ(snippet("\x01\x02  a\x01" "b \t\n c\x02  "), "ab c");
  EXPECT_EQ(snippet(" \n "), "");
}

}  // namespace
}  // namespace kiv::mcp
