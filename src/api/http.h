// Requests and replies as the route handlers see them. Handlers run on the
// worker pool, never on an I/O thread, and know nothing of Beast.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/byte_source.h"
#include "base/confined.h"
#include "base/query.h"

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
  // Routes that stream their body: the bytes as the connection receives
  // them, pulled by the handler (body stays empty). Null for other routes.
  std::shared_ptr<base::ByteSource> body_stream;
  // Such a body whose Content-Length passes the route's limit: none of it
  // is read or invited, body_stream fails at once, and the handler answers
  // with its own refusal.
  bool body_too_large = false;

  // The first value of a header ("" when absent); the name in any case.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The first value of a query key, percent-decoded ("" when absent).
  std::string query_value(std::string_view key) const;
  std::string param(std::string_view name) const;
};

// A reply body made in pieces while it is sent, so that a large reply is
// never held whole. next() runs on the worker pool, one call at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length of the whole body, known before the first piece.
  virtual uint64_t length() const = 0;
  // Replaces out with the next piece; empty at the end. False when the body
  // cannot be completed (the promised length cannot be sent).
  virtual bool next(std::string& out) = 0;
};

// A reply body sent from an open file in pieces: each piece is either text
// of its own (the part headers of a multipart reply) or a byte range of
// the file.
struct FileBody : BodySource {
  struct Piece {
    std::string text;
    uint64_t offset = 0;
    uint64_t length = 0;  // of the file range; 0 for a text piece
  };
  base::Fd fd;
  std::vector<Piece> pieces;
  uint64_t length() const override {
    uint64_t n = 0;
    for (const auto& p : pieces) n += p.text.size() + p.length;
    return n;
  }
  // Reads the file with pread, so the descriptor's offset does not matter.
  bool next(std::string& out) override;

 private:
  size_t piece_ = 0;
  uint64_t done_ = 0;  // of the current piece
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body comes from this file, or from this source, instead
  // of `body`.
  std::shared_ptr<FileBody> file;
  std::shared_ptr<BodySource> source;
  // Runs on the worker pool once the reply has gone out (or failed to), for
  // work that must follow the reply, such as a broadcast of the new state.
  std::function<void()> after;

  void set_header(std::string_view name, std::string_view value);
  std::string header(std::string_view name) const;
};

// A JSON reply: content type "application/json", the text with '<', '>' and
// '&' written as Unicode escapes, and a line feed. json_text is one value.
Response json_response(int status, std::string json_text);
// The same for a record built as a JSON value.
Response json_reply(int status, const nlohmann::ordered_json& v);
// A reply without a body (204, 202).
Response empty_response(int status);
// The plain-text replies of the route table ("404 page not found").
Response text_response(int status, std::string_view text);

// "%41b" → "Ab"; '+' becomes a blank only in query text.
using base::percent_decode;
// The pairs of a query string in order, decoded; a pair that does not decode
// is dropped, a key without "=" has the empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace kiv::api
