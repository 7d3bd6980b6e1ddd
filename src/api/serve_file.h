// Serving a file's bytes the way browsers and media elements expect:
// modification-time conditions, byte ranges (one, or several as
// multipart/byteranges) and a MIME type by extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/confined.h"

namespace kiv::api {

// The MIME type of a file name's extension (the part from the last "."
// after the last "/", in lower case): a small built-in table first, then
// /etc/mime.types; "application/octet-stream" when neither knows it.
std::string mime_type(std::string_view name);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(int64_t unix_sec);
// Unix seconds of an HTTP date in any of its three forms; nothing when the
// text is none of them.
std::optional<int64_t> parse_http_date(std::string_view text);

// The reply to a GET or HEAD of an open regular file of the given size and
// modification time (Unix seconds), answering If-Modified-Since,
// If-Unmodified-Since, Range and If-Range. The headers already in `base`
// (content type, security headers) are kept; the reply owns the file.
Response serve_file(const Request& req, base::Fd fd, uint64_t size, int64_t mtime, Response base);

}  // namespace kiv::api
