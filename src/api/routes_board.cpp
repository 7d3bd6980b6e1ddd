// The board: agents, projects, tickets and comments. Each route reads its
// body leniently (unknown keys ignored) and calls one board operation.
#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/server.h"
#include "base/json.h"
#include "board/board.h"
#include "board/sync.h"
#include "session/models.h"
#include "session/session.h"

namespace kiv::api {
namespace {

// 1,048,576 bytes (1 MiB), for the routes that create or change single items or the project list.
constexpr int64_t kBoardBodyLimit = 1 << 20;
// 67,108,864 bytes (64 MiB), since a sync body carries a whole document of board changes.
constexpr int64_t kSyncBodyLimit = 64 << 20;


}  // namespace

// The handlers outlive this call. They hold a reference to the board object itself, not to the
// local name b, so the object behind board_ must stay in place for as long as the routes can run.
// The shared options are copied into each route.
void Server::board_routes() {
  auto& rt = core_->router();
  const RouteOptions body{.body_limit = kBoardBodyLimit};
  board::Board& b = *board_;

  rt.add("GET /v1/board", [&b](Request&) {
    auto c = b.Snapshot();
    if (!c) return write_api_err(c.error());
    return json_reply(200, base::ordered_json(*c));
  });

  // What changed after a revision, and a document from another board.
  rt.add("GET /v1/board/sync", [&b](Request& req) {
    // Export gets -1 when since is missing or empty; other text must parse as a number or the
    // request ends with 400.
    int64_t since = -1;
    std::string text = req.query_value("since");
    if (!text.empty() && !parse_int64(text, since)) return write_err(400, code::BadRequest, "since must be a number");
    auto doc = b.Export(since);
    if (!doc) return write_api_err(doc.error());
    return json_reply(200, base::ordered_json(*doc));
  });

  rt.add("POST /v1/board/sync", RouteOptions{.body_limit = kSyncBodyLimit}, [&b](Request& req) {
    board::Sync doc;
    // decode gives a reply only when the body is bad, and returning it here keeps a half-read
    // document from reaching Import. The other routes with a body follow the same order.
    if (auto bad = decode(req, false, [&](FieldReader& r) { board::read_sync(r, doc); })) return *bad;
    auto changed = b.Import(doc);
    if (!changed) return write_api_err(changed.error());
    base::ordered_json m;
    m["changed"] = *changed;
    return json_reply(200, m);
  });

  rt.add("POST /v1/board/agents", body, [&b](Request& req) {
    board::Agent a;
    if (auto bad = decode(req, false, [&](FieldReader& r) { board::read_agent(r, a); })) return *bad;
    auto got = b.CreateAgent(std::move(a));
    if (!got) return write_api_err(got.error());
    return json_reply(201, base::ordered_json(*got));
  });

  rt.add("PUT /v1/board/agents/{id}", body, [&b](Request& req) {
    board::Agent a;
    if (auto bad = decode(req, false, [&](FieldReader& r) { board::read_agent(r, a); })) return *bad;
    // The agent to change is named by the path's id, passed apart from what the body filled in.
    auto got = b.UpdateAgent(req.param("id"), std::move(a));
    if (!got) return write_api_err(got.error());
    return json_reply(200, base::ordered_json(*got));
  });

  rt.add("DELETE /v1/board/agents/{id}", [&b](Request& req) {
    if (auto st = b.DeleteAgent(req.param("id")); !st) return write_api_err(st.error());
    return empty_response(204);
  });

  rt.add("PUT /v1/board/projects", body, [&b](Request& req) {
    std::vector<board::Project> ps;
    if (auto bad = decode(req, false, [&](FieldReader& r) { board::read_projects(r, ps); })) return *bad;
    auto got = b.SetProjects(std::move(ps));
    if (!got) return write_api_err(got.error());
    // Made an array explicitly: a default-constructed JSON value is null, so an empty project list
    // would otherwise be sent as null instead of []. The reply lists what SetProjects returned,
    // not what the client sent.
    base::ordered_json list = base::ordered_json::array();
    for (const auto& p : *got) list.push_back(p);
    base::ordered_json m;
    m["projects"] = std::move(list);
    return json_reply(200, m);
  });

  rt.add("POST /v1/board/tickets", body, [&b](Request& req) {
    board::NewTicket nt;
    if (auto bad = decode(req, false, [&](FieldReader& r) { board::read_new_ticket(r, nt); })) return *bad;
    auto got = b.CreateTicket(std::move(nt));
    if (!got) return write_api_err(got.error());
    return json_reply(201, base::ordered_json(*got));
  });

  rt.add("GET /v1/board/tickets/{id}", [&b](Request& req) {
    // On success this holds a pair, and thread_json builds one reply from both halves.
    auto got = b.Thread(req.param("id"));
    if (!got) return write_api_err(got.error());
    return json_reply(200, board::thread_json(got->first, got->second));
  });

  rt.add("PATCH /v1/board/tickets/{id}", body, [&b](Request& req) {
    board::TicketPatch p;
    if (auto bad = decode(req, false, [&](FieldReader& r) { board::read_ticket_patch(r, p); })) return *bad;
    auto got = b.PatchTicket(req.param("id"), p);
    if (!got) return write_api_err(got.error());
    return json_reply(200, base::ordered_json(*got));
  });

  rt.add("DELETE /v1/board/tickets/{id}", [&b](Request& req) {
    if (auto st = b.DeleteTicket(req.param("id")); !st) return write_api_err(st.error());
    return empty_response(204);
  });

  rt.add("POST /v1/board/tickets/{id}/comments", body, [&b](Request& req) {
    // Both start empty, and AddComment gets them after the decode together with the ticket's id
    // from the path.
    std::string text, parent;
    if (auto bad = decode(req, false, [&](FieldReader& r) { r.str("body", text).str("parent", parent); }))
      return *bad;
    auto got = b.AddComment(req.param("id"), std::move(text), std::move(parent));
    if (!got) return write_api_err(got.error());
    return json_reply(201, base::ordered_json(*got));
  });

  // The models an agent's profile offers; only "1" asks the program afresh.
  rt.add("GET /v1/board/models", [this](Request& req) {
    // Asks the session manager, not the board, which is why this handler captures this. A missing
    // refresh, or one such as "true", compares unequal to "1" and passes false.
    auto got = mgr_.Models(req.query_value("profile"), req.query_value("refresh") == "1");
    if (!got) return write_api_err(got.error());
    base::ordered_json list = base::ordered_json::array();
    for (const auto& m : got->models) list.push_back(m);
    // The JSON library turns a braced list of pairs that each start with a string into an object,
    // so this gives {"models": [...], "read_at": ...}.
    return json_reply(200, base::ordered_json{{"models", std::move(list)}, {"read_at", got->at}});
  });
}

}  // namespace kiv::api
