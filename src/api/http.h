// Requests and replies as the route handlers see them. Handlers run on the
// worker pool, never on an I/O thread, and know nothing of Beast.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::api {

struct Request {
  std::string method;  // as sent ("GET"); a HEAD request routed to a GET route keeps "HEAD"
  std::string target;  // path and query as sent
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // the target after '?', without it
  // Header names in lower case, values as sent, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Path parameters of the matched pattern, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;

  // The first value of a header ("" when absent); the name in any case.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query key, percent-decoded ("" when absent).
  std::string query_value(std::string_view key) const;
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs on the worker pool once the reply has gone out (or failed to), for
  // work that must follow the reply, such as a broadcast of the new state.
  std::function<void()> after;

  void set_header(std::string_view name, std::string_view value);
  std::string header(std::string_view name) const;
};

// A JSON reply: content type "application/json", the text with '<', '>' and
// '&' written as Unicode escapes, and a line feed. json_text is one value.
Response json_response(int status, std::string json_text);
// A reply without a body (204, 202).
Response empty_response(int status);
// The plain-text replies of the route table ("404 page not found").
Response text_response(int status, std::string_view text);

// "%41b" → "Ab"; '+' becomes a blank only in query text. False when a '%' is
// not followed by two hexadecimal digits.
bool percent_decode(std::string_view in, std::string& out, bool query);
// The pairs of a query string in order, decoded; a pair that does not decode
// is dropped, a key without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace kiv::api
