// The desktop application's file browser and session diff. The allowed
// roots are computed afresh for every request: a folder is reachable while
// a session uses it and no longer once the last such session is removed.
#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/server.h"
#include "base/file.h"
#include "base/json.h"
#include "files/files.h"
#include "session/session.h"

namespace kiv::api {
namespace {

constexpr int64_t kFileBodyLimit = 12583936;  // 12 MiB of JSON-escaped content and 1 KiB

template <class T>
Response reply(const base::Result<T>& r) {
  if (!r) return write_api_err(r.error());
  return json_response(200, base::dump(base::ordered_json(*r)));
}

Response done(const base::Status& st) {
  if (!st) return write_api_err(st.error());
  return json_response(200, "{}");
}

}  // namespace

std::vector<std::string> Server::roots() {
  std::vector<std::string> out;
  if (std::string home = base::home_dir(); !home.empty()) out.push_back(std::move(home));
  for (const auto& info : mgr_.List()) {
    out.push_back(info.Cwd);
    if (info.Worktree) out.push_back(info.Worktree->Path);
  }
  return out;
}

void Server::file_routes() {
  auto& rt = core_->router();

  const RouteOptions git{.git = true};
  rt.add("GET /v1/fs/tree", git,
         [this](Request& req) { return reply(files::ListTree(req.query_value("root"), roots())); });

  rt.add("GET /v1/fs/file", [this](Request& req) { return reply(files::Read(req.query_value("path"), roots())); });

  rt.add("PUT /v1/fs/file", RouteOptions{.body_limit = kFileBodyLimit}, [this](Request& req) {
    std::optional<std::string> content;
    std::string base_etag;
    if (auto bad = decode(req, true, [&](FieldReader& r) {
          r.opt_str("content", content).str("base_etag", base_etag);
        }))
      return *bad;
    if (!content) return write_err(400, code::BadRequest, "content is required");
    return reply(files::Write(req.query_value("path"), *content, base_etag, roots()));
  });

  rt.add("DELETE /v1/fs/file", [this](Request& req) { return done(files::Remove(req.query_value("path"), roots())); });

  rt.add("POST /v1/fs/dir", [this](Request& req) { return done(files::Mkdir(req.query_value("path"), roots())); });

  rt.add("POST /v1/fs/move", [this](Request& req) {
    return done(files::Move(req.query_value("from"), req.query_value("to"), roots()));
  });

  // Not confined to the roots: the session's own folder, as it recorded it.
  rt.add("GET /v1/sessions/{id}/diff", git, [this](Request& req) {
    auto s = mgr_.Get(req.param("id"));
    if (!s) return write_api_err(s.error());
    auto info = (*s)->Info();
    return reply(files::GitDiff(info.Cwd, info.BaseCommit));
  });
}

}  // namespace kiv::api
