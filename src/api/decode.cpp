/*
 * Turns request bodies and query values into typed data; a body that fails to decode becomes a
 * finished 400 reply.
 */
#include "api/decode.h"

#include "api/errors.h"

#include <charconv>

namespace kiv::api {

std::optional<Response> decode(const Request& req, bool strict,
                               const std::function<void(FieldReader&)>& fill) {
  auto st = decode_json(req.body, strict, fill);
  if (st) return std::nullopt;
  return write_err(400, code::BadRequest, st.error().message());
}

bool parse_int64(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus goes first; "+-5" would otherwise pass as
  // -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace kiv::api
