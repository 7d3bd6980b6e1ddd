// The daemon's health, the sessions and the account profiles.
#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "files/files.h"
#include "integrations/service.h"
#include "rules/rules.h"
#include "session/env.h"
#include "session/profile.h"
#include "session/session.h"
#include "session/history.h"
#include "session/usage.h"
#include "session/worktree.h"
#include "vault/vault.h"

namespace kiv::api {
namespace {

#if defined(__APPLE__)
// Reported by the health route; a build for anything but Apple's platform says linux.
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

// 7 days of 24 hours in milliseconds: 7 * 86,400,000.
constexpr int64_t kWeekMs = 604'800'000;
// A chat message's text counts decoded bytes, and JSON may spell each byte
// in six: room for the longest text so spelled, plus 64 KiB for the rest.
constexpr int64_t kMessageBodyLimit = 6 * static_cast<int64_t>(session::kMaxMessageBytes) + 65536;


// {"<key>": [records…]}, an empty list when there are none.
template <class T>
Response list_reply(std::string_view key, const std::vector<T>& items) {
  // Created as an array, since a default JSON value would be sent as null when items is empty.
  base::ordered_json list = base::ordered_json::array();
  for (const auto& i : items) list.push_back(i);
  base::ordered_json m;
  m[std::string(key)] = std::move(list);
  return json_reply(200, m);
}

// Reads a body with a module's own record reader; its failures are the
// reader's text after "invalid JSON body: ".
template <class T, class F>
std::optional<Response> read_body(const Request& req, T& out, F&& reader) {
  // Returns a response only on failure, which the caller must send; nullopt means out is filled.
  // On failure out is left as it was.
  auto v = base::parse_first_value(req.body);
  if (!v) {
    std::string msg = v.error().message();
    // m is a view into msg, so msg has to live until the reply is built.
    std::string_view m = msg;
    if (m.starts_with("invalid JSON: ")) m.remove_prefix(14);
    // Drops a bracketed tag at the front of the parser's text, after the 14 characters of the
    // prefix above: "invalid JSON: [x.1] bad" ends as "invalid JSON body: bad".
    if (m.starts_with("[") && m.find("] ") != std::string_view::npos) m.remove_prefix(m.find("] ") + 2);
    return write_err(400, code::BadRequest, "invalid JSON body: " + std::string(m));
  }
  // The text was valid JSON; from here on a failure concerns the fields, and the reader's message
  // is passed on unchanged.
  auto r = reader(*v);
  if (!r) return write_err(400, code::BadRequest, "invalid JSON body: " + r.error().message());
  out = std::move(*r);
  return std::nullopt;
}

}  // namespace

// Registers handlers that hold this and read the members at request time, so the server must
// outlive the router's use of them. integ_ may still be null when a request arrives, unlike in the
// integration routes, which are registered only after it is set.
void Server::session_routes() {
  auto& rt = core_->router();

  rt.add("GET /v1/health", [this](Request&) {
    base::ordered_json h;
    h["version"] = std::string(Version);
    h["host"] = core_->host;
    h["os"] = std::string(kOS);
    h["notes_dir"] = vault_.Dir;
    h["data_dir"] = mgr_.DataDir();
    h["oh_my_zsh"] = session::OhMyZsh(base::home_dir());
    return json_reply(200, h);
  });

  rt.add("GET /v1/sessions", [this](Request&) { return list_reply("sessions", mgr_.List()); });

  rt.add("POST /v1/sessions", [this](Request& req) {
    session::CreateReq cr;
    if (auto bad = read_body(req, cr, [](const base::json& v) { return session::read_create_req(v, false); }))
      return *bad;
    // A task given by the client wins: the issue is then neither checked here nor turned into
    // text. Otherwise CheckIssue has to pass before IssueTask is asked.
    if (cr.Issue && cr.Task.empty()) {
      if (auto st = session::CheckIssue(cr.Issue); !st) return write_api_err(st.error());
      // The issue's text becomes the task once the integrations are attached.
      if (integ_) cr.Task = integ_->IssueTask(*cr.Issue);
    }
    // cr is moved from here and must not be read afterwards.
    auto info = mgr_.Create(std::move(cr));
    if (!info) return write_api_err(info.error());
    return json_reply(201, base::ordered_json(*info));
  });

  rt.add("GET /v1/sessions/{id}", [this](Request& req) {
    auto s = mgr_.Get(req.param("id"));
    if (!s) return write_api_err(s.error());
    return json_reply(200, base::ordered_json((*s)->Info()));
  });

  // Kills the session through its own object. Unlike the remove route below, this handler
  // broadcasts nothing itself.
  rt.add("DELETE /v1/sessions/{id}", [this](Request& req) {
    auto s = mgr_.Get(req.param("id"));
    if (!s) return write_api_err(s.error());
    if (auto st = (*s)->Kill(); !st) return write_api_err(st.error());
    return empty_response(204);
  });

  rt.add("POST /v1/sessions/{id}/messages", RouteOptions{.body_limit = kMessageBodyLimit}, [this](Request& req) {
    // The body is read before the id, so a malformed one is refused even
    // for a session that does not exist.
    session::MessageReq mr;
    if (auto bad = read_body(req, mr, [](const base::json& v) { return session::read_message_req(v, false); }))
      return *bad;
    // The id is looked up only in this call, so an unknown session shows up as the error of
    // Message.
    auto info = mgr_.Message(req.param("id"), mr.Text, mr.Model, mr.Permission);
    if (!info) return write_api_err(info.error());
    return json_reply(200, base::ordered_json(*info));
  });

  rt.add("POST /v1/sessions/{id}/remove", [this](Request& req) {
    // Kept in a variable because both the removal and the broadcast need it.
    std::string id = req.param("id");
    if (auto st = mgr_.Remove(id); !st) return write_api_err(st.error());
    // Sent only after a successful removal, so clients do not drop a session that is still there.
    broadcast(base::dump(base::json{{"t", "session_removed"}, {"session_id", id}}));
    return empty_response(204);
  });

  // The tmux shim of an agent team: one emulated command, its output.
  rt.add("POST /v1/sessions/{id}/tmux", [this](Request& req) {
    std::string pane;
    std::vector<std::string> argv;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("pane", pane).strings("argv", argv); }))
      return *bad;
    // argv stays a list of separate strings, with no joining or splitting on this side, so
    // arguments with spaces arrive whole.
    auto out = mgr_.Tmux(req.param("id"), pane, argv);
    if (!out) return write_api_err(out.error());
    base::ordered_json j;
    j["stdout"] = std::move(*out);
    return json_reply(200, j);
  });

  rt.add("GET /v1/profiles", [this](Request&) {
    auto ps = mgr_.Profiles();
    if (!ps) return write_api_err(ps.error());
    return list_reply("profiles", *ps);
  });

  // Profile changes are followed by the whole list, to every client, once
  // the reply has gone out.
  auto profile_reply = [this](int status, const base::Result<session::Profile>& p) {
    // An error returns before the hook is set, so a refused change triggers no broadcast.
    if (!p) return write_api_err(p.error());
    Response r = json_reply(status, base::ordered_json(*p));
    r.after = [this] { broadcast_profiles(); };
    return r;
  };

  // profile_reply is a local of this function, so the handlers copy it; a reference would dangle
  // once registration ends.
  rt.add("POST /v1/profiles", [this, profile_reply](Request& req) {
    session::Profile p;
    if (auto bad = read_body(req, p, [](const base::json& v) { return session::decodeProfile(v, true); }))
      return *bad;
    return profile_reply(201, mgr_.CreateProfile(std::move(p)));
  });

  rt.add("PATCH /v1/profiles/{id}", [this, profile_reply](Request& req) {
    session::ProfilePatch patch;
    if (auto bad = read_body(req, patch,
                             [](const base::json& v) { return session::decodeProfilePatch(v, true); }))
      return *bad;
    return profile_reply(200, mgr_.UpdateProfile(req.param("id"), patch));
  });

  rt.add("DELETE /v1/profiles/{id}", [this](Request& req) {
    if (auto st = mgr_.DeleteProfile(req.param("id")); !st) return write_api_err(st.error());
    // A deletion has no profile to send back, so profile_reply does not fit and the same hook is
    // set by hand.
    Response r = empty_response(204);
    r.after = [this] { broadcast_profiles(); };
    return r;
  });

  rt.add("POST /v1/profiles/{id}/share-history", [this](Request& req) {
    // Starts as false, so a preview has to be asked for. The reply carries applied beside the
    // steps to tell which of the two took place.
    bool dry_run = false;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.boolean("dry_run", dry_run); })) return *bad;
    session::ShareResult res;
    if (auto st = mgr_.ShareHistory(req.param("id"), dry_run, res); !st) return write_api_err(st.error());
    base::ordered_json m;
    m["applied"] = res.applied;
    m["steps"] = res.steps;
    return json_reply(200, m);
  });

  rt.add("POST /v1/profiles/{id}/mcp", [this, profile_reply](Request& req) {
    // Optional, so that a missing key can be told from an explicit false: without it the request
    // is refused instead of switching the server off.
    std::optional<bool> enabled;
    std::string server;
    if (auto bad = decode(req, true, [&](FieldReader& r) {
          r.opt_bool("enabled", enabled).str("server", server);
        }))
      return *bad;
    if (!enabled) return write_err(400, code::BadRequest, "enabled is required");
    // An empty name means the server called kiv.
    if (server.empty()) server = "kiv";
    return profile_reply(200, mgr_.SetMCPServer(req.param("id"), server, *enabled));
  });

  // The repository must lie where the file browser may reach.
  rt.add("POST /v1/rules/generate", [this](Request& req) {
    std::string repo;
    bool force = false;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.str("repo", repo).boolean("force", force); }))
      return *bad;
    // Generate is given the folder that Dir returns, not the text from the request; passing repo
    // on directly would bypass the check against the roots.
    auto dir = files::Dir(repo, roots());
    if (!dir) return write_api_err(dir.error());
    rules::Result res;
    if (auto st = rules::Generate(*dir, force, res); !st) return write_api_err(st.error());
    return json_reply(200, base::ordered_json(res));
  });

  rt.add("GET /v1/usage", [this](Request&) {
    auto usage = mgr_.Usage();
    if (!usage) return write_api_err(usage.error());
    return list_reply("usage", *usage);
  });

  // Without query keys: the last 7 days, by day and profile.
  rt.add("GET /v1/usage/history", [this](Request& req) {
    // to starts at the present and keeps that value when the query has none.
    int64_t to = base::now_ms(), from = 0;
    std::string to_text = req.query_value("to"), from_text = req.query_value("from");
    bool ok_to = to_text.empty() || parse_int64(to_text, to);
    // Has to follow the reading of to, because the default start is counted back from it: to =
    // 1,000,000,000 gives from = 395,200,000. The saturating sum keeps a to close to the smallest
    // 64-bit value from wrapping round to a late date.
    if (from_text.empty()) from = base::saturating_add(to, -kWeekMs);
    bool ok_from = from_text.empty() || parse_int64(from_text, from);
    // Text that is present but not a number is refused here, unlike the calendar's bounds, which
    // fall back to 0.
    if (!ok_to || !ok_from) return write_err(400, code::BadRequest, "from and to are unix milliseconds");
    std::string bucket = req.query_value("bucket"), by = req.query_value("by");
    // Only empty values are replaced here; any other bucket or by goes to UsageHistory as given,
    // and its error becomes the reply.
    auto got = mgr_.UsageHistory(from, to, bucket.empty() ? "day" : bucket, by.empty() ? "profile" : by);
    if (!got) return write_api_err(got.error());
    return list_reply("buckets", *got);
  });

  rt.add("POST /v1/usage/refresh", [this](Request&) {
    // The batch runs on a task of its own; the answer does not wait for it.
    mgr_.AskUsage();
    // 202 says the request was accepted, not that new figures exist; they are read through the
    // usage route.
    return empty_response(202);
  });

  // The options carry the meaning of this route: the handler only returns an empty Response, and
  // the token check is switched off for it in the router.
  rt.add("GET /v1/ws", RouteOptions{.authed = false, .websocket = true},
         [](Request&) { return Response{}; });
}

}  // namespace kiv::api
