/*
 * Looks values up in requests, builds the common replies and feeds a file-backed body out piece by
 * piece. Header names match in any letter case, while query keys and path parameters must match
 * exactly. A JSON value goes through json_reply to json_response, which does the escaping and the
 * line feed for both. FileBody::next keeps its place in piece_ and done_, so successive calls walk
 * the pieces once, in order.
 */
#include "api/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::api {

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequal(k, name)) return v;
  return {};
}

// Tells a header sent empty from one not sent, which header() returns alike.
bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequal(k, name)) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  // "a=1&&b&c=x=y" gives (a, "1"), (b, "") and (c, "x=y"): empty pairs are skipped, and only the
  // first "=" divides.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!percent_decode(pair.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::string Request::query_value(std::string_view key) const {
  for (auto& [k, v] : query_pairs(query))
    if (k == key) return v;
  return {};
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers)
    if (base::ascii_iequal(k, name)) {
      v = std::string(value);
      return;
    }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequal(k, name)) return v;
  return {};
}

Response json_reply(int status, const nlohmann::ordered_json& v) { return json_response(status, base::dump(v)); }

Response json_response(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // Escaping the finished text works because in JSON these characters occur only inside strings,
  // where an escape keeps the value.
  r.body = base::escape_html(std::move(json_text));
  r.body += '\n';
  return r;
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

Response text_response(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(text);
  return r;
}

namespace {
constexpr size_t kFilePiece = 256 * 1024;
}

bool FileBody::next(std::string& out) {
  out.clear();
  while (piece_ < pieces.size() && out.empty()) {
    const auto& p = pieces[piece_];
    if (p.length == 0) {
      out = p.text;
      // An empty out means the end to the caller, so the loop goes on past a text piece that is
      // empty.
      ++piece_;
      continue;
    }
    // A range of 600 KiB goes out as 256, 256 and 88 KiB when reads are full; a short read just
    // moves done_ less.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kFilePiece, p.length - done_));
    out.resize(want);
    ssize_t n;
    do {
      n = ::pread(fd.get(), out.data(), want, static_cast<off_t>(p.offset + done_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // An error, or the file shrank: the promised length cannot be sent.
      out.clear();
      return false;
    }
    out.resize(static_cast<size_t>(n));
    done_ += static_cast<uint64_t>(n);
    if (done_ == p.length) {
      ++piece_;
      done_ = 0;
    }
  }
  return true;
}

}  // namespace kiv::api
