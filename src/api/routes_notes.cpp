// The notes: listing, reading, writing with etags, moves, the trash, titles,
// the link graph, tags and search. Every rule about paths, etags and the
// trash is the vault's; these routes only translate.
#include <charconv>

#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/server.h"
#include "base/json.h"
#include "base/json_pieces.h"
#include "vault/vault.h"

namespace kiv::api {
namespace {

// The note cap counts decoded bytes, and JSON may spell each byte in six
// ("\u0001"), or two for a line feed: the body may be six times the cap,
// plus 64 KiB for the rest of the document. The cap itself is the vault's.
constexpr int64_t kNoteBodyLimit = 6 * static_cast<int64_t>(vault::kMaxNoteBytes) + 65536;


// A note's reply, sent in pieces: the content goes straight from the note
// into the reply, escaped a slice at a time as the reply goes out, instead
// of through a JSON tree, a dump and an escaped copy (ten megabytes of
// control characters are sixty as JSON, and were once held several times).
class NoteBody : public BodySource {
 public:
  explicit NoteBody(vault::Note n) : note_(std::move(n)), content_(note_.Content) {
    std::string head =
        base::escape_html(base::dump(base::ordered_json(static_cast<const vault::NoteMeta&>(note_))));
    head_.assign(head, 0, head.size() - 1);  // without its closing brace
    head_ += ",\"content\":";
    base::ordered_json tail = base::ordered_json::object();
    tail["links"] = base::ordered_json::array();
    for (auto& l : note_.Links) tail["links"].push_back(l);
    tail["backlinks"] = base::ordered_json::array();
    for (auto& b : note_.Backlinks) tail["backlinks"].push_back(b);
    std::string rest = base::escape_html(base::dump(tail));
    tail_ = ",";
    tail_.append(rest, 1);  // without its opening brace
    tail_ += '\n';
  }
  NoteBody(const NoteBody&) = delete;  // content_ points into note_
  NoteBody& operator=(const NoteBody&) = delete;
  uint64_t length() const override { return head_.size() + content_.size() + tail_.size(); }
  bool next(std::string& out) override {
    out.clear();
    if (stage_ == 0) {
      out = std::move(head_);
      stage_ = 1;
    } else if (stage_ == 1) {
      if (!content_.next(out)) {
        out = std::move(tail_);
        stage_ = 2;
      }
    }
    return true;
  }

 private:
  vault::Note note_;
  base::JsonStringPieces content_;  // over note_.Content
  std::string head_, tail_;
  int stage_ = 0;  // head, content, tail
};

template <class T>
base::ordered_json list_of(const std::vector<T>& items) {
  base::ordered_json list = base::ordered_json::array();
  for (const auto& i : items) list.push_back(i);
  return list;
}

Response note_reply(base::Result<vault::Note>&& n) {
  if (!n) return write_api_err(n.error());
  Response r;
  r.set_header("Content-Type", "application/json");
  r.source = std::make_shared<NoteBody>(std::move(*n));
  return r;
}

// 1 to 200 as given, with or without a plus sign; anything else (absent,
// not a number, out of range) 50.
int search_limit(std::string_view text) {
  int64_t n = 0;
  if (!parse_int64(text, n)) n = 0;
  return n >= 1 && n <= 200 ? static_cast<int>(n) : 50;
}

}  // namespace

void Server::note_routes() {
  // Every note route runs on the notes' pool (Core::notes_pool).
  struct {
    Router& r;
    void add(std::string_view pattern, RouteOptions opts, Handler h) {
      opts.notes = true;
      r.add(pattern, opts, std::move(h));
    }
    void add(std::string_view pattern, Handler h) { add(pattern, RouteOptions{}, std::move(h)); }
  } rt{core_->router()};

  rt.add("GET /v1/notes", [this](Request& req) {
    auto l = vault_.List(req.query_value("folder"));
    if (!l) return write_api_err(l.error());
    base::ordered_json m;
    m["folders"] = l->Folders;
    m["notes"] = list_of(l->Notes);
    return json_reply(200, m);
  });

  rt.add("GET /v1/note", [this](Request& req) { return note_reply(vault_.Note(req.query_value("path"))); });

  rt.add("PUT /v1/note", RouteOptions{.body_limit = kNoteBodyLimit}, [this](Request& req) {
    std::string content, base_etag;
    if (auto bad = decode(req, false, [&](FieldReader& r) {
          r.str("content", content).str("base_etag", base_etag);
        }))
      return *bad;
    return note_reply(vault_.Save(req.query_value("path"), content, base_etag));
  });

  rt.add("DELETE /v1/note", [this](Request& req) {
    std::string path = req.query_value("path");
    auto st = req.query_value("forever") == "1" ? vault_.DeleteForever(path) : vault_.Delete(path);
    if (!st) return write_api_err(st.error());
    return empty_response(204);
  });

  rt.add("POST /v1/note/move", [this](Request& req) {
    std::string from, to;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("from", from).str("to", to); }))
      return *bad;
    return note_reply(vault_.Move(from, to));
  });

  rt.add("GET /v1/notes/trash", [this](Request&) {
    base::ordered_json m;
    m["items"] = list_of(vault_.Trash());
    return json_reply(200, m);
  });

  rt.add("POST /v1/notes/trash/restore", [this](Request& req) {
    std::string path;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("path", path); })) return *bad;
    auto to = vault_.Restore(path);
    if (!to) return write_api_err(to.error());
    // Restored even when this read fails; the failure is still the answer.
    return note_reply(vault_.Note(*to));
  });

  rt.add("DELETE /v1/notes/trash", [this](Request& req) {
    auto st = req.query_value("all") == "1" ? vault_.EmptyTrash() : vault_.Purge(req.query_value("path"));
    if (!st) return write_api_err(st.error());
    return empty_response(204);
  });

  rt.add("GET /v1/notes/titles", [this](Request& req) {
    auto t = vault_.Titles(req.query_value("q"));
    if (!t) return write_api_err(t.error());
    base::ordered_json m;
    m["titles"] = list_of(*t);
    return json_reply(200, m);
  });

  rt.add("GET /v1/notes/graph", [this](Request&) {
    auto g = vault_.Graph();
    if (!g) return write_api_err(g.error());
    base::ordered_json m;
    m["edges"] = list_of(g->Edges);
    m["nodes"] = list_of(g->Nodes);
    return json_reply(200, m);
  });

  rt.add("GET /v1/tags", [this](Request&) {
    auto t = vault_.Tags();
    if (!t) return write_api_err(t.error());
    base::ordered_json m;
    m["tags"] = list_of(*t);
    return json_reply(200, m);
  });

  rt.add("GET /v1/search", [this](Request& req) {
    auto hits = vault_.Search(req.query_value("q"), search_limit(req.query_value("limit")));
    if (!hits) return write_api_err(hits.error());
    base::ordered_json m;
    m["hits"] = list_of(*hits);
    return json_reply(200, m);
  });
}

}  // namespace kiv::api
