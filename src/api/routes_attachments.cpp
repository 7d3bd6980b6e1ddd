// Attachments: the upload (the body streamed into the vault), the issue of
// short-lived attachment tokens, and the download, which a bare URL with
// such a token in its query may reach.
#include <sys/stat.h>

#include "api/att_tokens.h"
#include "api/core.h"
#include "api/errors.h"
#include "api/gate.h"
#include "api/serve_file.h"
#include "api/server.h"
#include "base/json.h"
#include "vault/vault.h"

namespace kiv::api {

void Server::attachment_routes() {
  auto& rt = core_->router();

  // The vault's own limit; the connection hands on what passes it at once,
  // and reads none of a body announced longer.
  const RouteOptions upload{.body_limit = vault::kMaxAttachmentBytes, .stream_body = true};
  rt.add("POST /v1/attachments", upload, [this](Request& req) {
    if (req.body_too_large) return write_api_err(vault::attachmentTooLarge());
    auto up = vault_.SaveAttachment(req.query_value("name"), *req.body_stream);
    if (!up) return write_api_err(up.error());
    return json_response(200, base::dump(base::ordered_json(*up)));
  });

  rt.add("POST /v1/attachments/token", [this](Request&) {
    auto t = tokens_->issue();
    base::ordered_json m;
    m["token"] = t.token;
    m["expires_at"] = t.expires_at;
    return json_response(200, base::dump(m));
  });

  rt.add("GET /v1/attachments/{name}", RouteOptions{.authed = false}, [this](Request& req) {
    if (!fileAuthed(req, core_->token(), [this](std::string_view t) { return tokens_->ok(t); }))
      return unauthorized();
    std::string name = req.param("name");
    auto fd = vault_.OpenAttachment(name);
    if (!fd) return write_api_err(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return write_api_err(base::sys_error("stat " + name, errno));
    Response r;
    r.set_header("Content-Type", mime_type(name));
    r.set_header("X-Content-Type-Options", "nosniff");
    r.set_header("Content-Security-Policy", "sandbox");
    return serve_file(req, std::move(*fd), static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, std::move(r));
  });
}

}  // namespace kiv::api
