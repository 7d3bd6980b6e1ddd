#include "api/http.h"

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::api {

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequal(k, name)) return v;
  return {};
}

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequal(k, name)) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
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

Response json_response(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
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

}  // namespace kiv::api
