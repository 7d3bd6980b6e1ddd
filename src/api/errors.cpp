#include "api/errors.h"

#include <array>

#include "base/json.h"
#include "base/log.h"
#include "board/board.h"
#include "files/files.h"
#include "integrations/errors.h"
#include "rules/rules.h"
#include "session/session.h"
#include "vault/paths.h"

namespace kiv::api {
namespace {

struct Row {
  const base::Sentinel* sentinel;
  int status;
  std::string_view code;
};

// Tested in this order; the first match decides, so an error that carries
// two sentinels gets the earlier row. Sentinels of equal text in different
// modules are different rows: they are compared by identity.
const auto& table() {
  // Rows of modules that are not part of the daemon yet keep their places
  // as comments: the rules generator.
  static const std::array rows{
      Row{&session::ErrSessionNotFound, 404, code::NotFound},
      Row{&session::ErrProfileNotFound, 404, code::NotFound},
      Row{&vault::ErrNotFound, 404, code::NotFound},
      Row{&board::ErrNotFound, 404, code::NotFound},
      Row{&vault::ErrInvalidPath, 400, code::BadRequest},
      Row{&vault::ErrBadQuery, 400, code::BadRequest},
      Row{&vault::ErrConflict, 409, code::Conflict},
      Row{&vault::ErrTooLarge, 413, code::TooLarge},
      Row{&files::ErrNotText, 415, code::Binary},
      Row{&session::ErrNotGitRepo, 400, code::NotAGitRepo},
      Row{&files::ErrNotGitRepo, 400, code::NotAGitRepo},
      Row{&session::ErrBadRequest, 400, code::BadRequest},
      Row{&rules::ErrBadRequest, 400, code::BadRequest},
      Row{&files::ErrBadRequest, 400, code::BadRequest},
      Row{&session::ErrNotRunning, 409, code::Conflict},
      Row{&session::ErrProfileConflict, 409, code::Conflict},
      Row{&rules::ErrConflict, 409, code::Conflict},
      Row{&session::ErrStaleFence, 409, code::StaleFence},
      Row{&integrations::ErrBadRequest, 400, code::BadRequest},
      Row{&board::ErrBadRequest, 400, code::BadRequest},
      Row{&integrations::ErrNotConnected, 409, code::NotConnected},
      Row{&integrations::ErrUpstream, 502, code::Upstream},
      Row{&integrations::ErrKeyringUnavailable, 503, code::KeyringUnavailable},
  };
  return rows;
}

}  // namespace

ErrorStatus err_code(const base::Error& err) {
  for (const Row& r : table())
    if (err.is(*r.sentinel)) return {r.status, r.code};
  return {500, code::Internal};
}

std::string error_body(std::string_view code, std::string_view message) {
  base::ordered_json inner;
  inner["code"] = std::string(code);
  inner["message"] = std::string(message);
  base::ordered_json outer;
  outer["error"] = std::move(inner);
  return base::dump(outer);
}

Response write_err(int status, std::string_view code, std::string_view message) {
  return json_response(status, error_body(code, message));
}

Response write_api_err(const base::Error& err) {
  ErrorStatus s = err_code(err);
  if (s.status == 500) base::logf("internal error: {}", err.message());
  return write_err(s.status, s.code, err.message());
}

}  // namespace kiv::api
