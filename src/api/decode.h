// Request bodies of the API's routes, read through the shared record reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "api/http.h"
#include "base/field_reader.h"

namespace kiv::api {

using base::decode_json;
using base::decode_json_whole;
using base::ErrBadBody;
using base::FieldReader;

// decode_json for a route: on failure the 400 reply ("bad_request",
// "invalid JSON body: …"), on success nothing. The byte limit of the route
// was applied while the body was read (413 "too_large").
std::optional<Response> decode(const Request& req, bool strict,
                               const std::function<void(FieldReader&)>& fill);

// A query value as a base-10 signed 64-bit number: an optional sign, digits
// and nothing else; false for anything else, out of range included.
bool parse_int64(std::string_view s, int64_t& out);

// The body limit of the JSON routes that allow no more.
inline constexpr int64_t DefaultBodyLimit = 65536;

}  // namespace kiv::api
