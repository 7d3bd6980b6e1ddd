// The routes of publishing notes as Google Docs and of the Drive restore.
#include "api/core.h"
#include "api/decode.h"
#include "api/errors.h"
#include "api/server.h"
#include "base/json.h"
#include "integrations/service.h"

namespace kiv::api {
namespace {

// The rows after a change of the marks, with whether the whole vault is
// marked as it stands afterwards.
Response publish_answer(integrations::Service& s,
                        const base::Result<std::vector<integrations::PublishItem>>& items) {
  if (!items) return write_api_err(items.error());
  base::ordered_json m;
  m["items"] = base::ordered_json::array();
  for (const auto& i : *items) m["items"].push_back(i);
  m["all"] = s.PublishAll();
  return json_response(200, base::dump(m));
}

Handler mark(integrations::Service& s, bool add) {
  return [&s, add](Request& req) {
    std::vector<std::string> paths;
    if (auto bad = decode(req, true, [&](FieldReader& r) { r.strings("Paths", paths); })) return *bad;
    return publish_answer(s, s.Mark(paths, add));
  };
}

}  // namespace

void Server::publish_routes() {
  auto& rt = core_->router();
  integrations::Service& s = *integ_;

  rt.add("POST /v1/drive/restore", [&s](Request&) {
    integrations::Restored counts;
    if (auto st = s.Restore(counts); !st) return write_api_err(st.error());
    return json_response(200, base::dump(base::ordered_json(counts)));
  });
  rt.add("GET /v1/drive/publish", [&s](Request&) { return publish_answer(s, s.PublishStatus()); });
  rt.add("POST /v1/drive/publish", mark(s, true));
  rt.add("DELETE /v1/drive/publish", mark(s, false));
}

}  // namespace kiv::api
