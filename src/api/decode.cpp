#include "api/decode.h"

#include "api/errors.h"

namespace kiv::api {

std::optional<Response> decode(const Request& req, bool strict,
                               const std::function<void(FieldReader&)>& fill) {
  auto st = decode_json(req.body, strict, fill);
  if (st) return std::nullopt;
  return write_err(400, code::BadRequest, st.error().message());
}

}  // namespace kiv::api
