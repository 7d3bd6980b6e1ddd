/*
 * Sends one JSON request to the daemon over loopback HTTP and turns the answer into a value or an
 * error. Client::Do reads the token, has build_url check method, address and path, runs the
 * transfer with on_body filling a Reply, and then sorts the outcome by status. A missing token or
 * failed transfer becomes ErrNoDaemon, a status outside 2xx becomes ErrAPI, and a request that
 * cannot be built gives a plain error. A Client keeps no connection or token between calls.
 */
#include "mcp/client.h"

#include <curl/curl.h>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/curl_lib.h"
#include "base/file.h"
#include "base/utf8.h"
#include "mcp/address.h"

namespace kiv::mcp {
namespace {

// Error replies are read only this far; a complete error body fits easily.
constexpr size_t kErrorBodyLimit = 65536;

bool is_token_char(char c) {
  // RFC 9110 tchar: what an HTTP method may consist of.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The search is for one char, so a zero byte is not found and the method is refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The URL of a request, or the reason it cannot be built. The address must
// name the loopback interface: the request carries the daemon token.
base::Result<std::string> build_url(std::string_view method, std::string_view addr,
                                    std::string_view path) {
  // The method ends up in the request line as given, so a blank or line break in it would change
  // the request.
  if (method.empty()) return base::fail_plain("invalid method \"\"");
  for (char c : method)
    if (!is_token_char(c)) return base::fail_plain(fmt::format("invalid method {:?}", method));
  auto hp = split_host_port(addr);
  if (!hp) return std::unexpected(hp.error());
  if (!is_loopback_host(hp->host))
    return base::fail_plain(
        fmt::format("refusing to send the daemon token to non-loopback address {:?}", addr));
  unsigned port = 0;
  // The whole text must be a number: "80x" stops early, "-1" does not parse as unsigned, and
  // "70000" parses but exceeds the range. Port 0 passes.
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() ||
      port > 65535)
    return base::fail_plain(fmt::format("address {}: invalid port {:?}", addr, hp->port));
  if (path.empty() || path[0] != '/')
    return base::fail_plain(fmt::format("invalid request path {:?}: must begin with /", path));
  // A blank or line break would end the path early in the request line. The bytes are read as
  // unsigned so that those from 0x80 up are not taken for control characters; they pass.
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f)
      return base::fail_plain(fmt::format("invalid request path {:?}", path));
  // The address goes in as written, which keeps the brackets an IPv6 host needs in a URL.
  return fmt::format("http://{}{}", addr, path);
}

// What on_body needs across calls. It carries the handle because the status, which decides how
// much is kept, is asked from libcurl with each piece.
struct Reply {
  CURL* curl = nullptr;
  std::string body;
  bool error_status = false;  // known once the first body bytes arrive
  bool cut = false;           // we stopped reading an error body on purpose
};

// Bodies of 2xx replies are collected whole; the limit applies to other statuses.
size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
  auto* r = static_cast<Reply*>(userp);
  size_t n = size * nmemb;
  long code = 0;
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &code);
  // Returning n reports the bytes as taken, so the transfer goes on although they are dropped.
  if (code == 204) return n;  // no body is read for 204, whatever is sent
  if (code < 200 || code > 299) {
    // With 60000 bytes held the room is 5536, so a piece of 10000 is cut there and the transfer
    // ends. A piece that exactly fits is kept and reading continues.
    size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, r->body.size());
    if (n > room) {
      r->body.append(data, room);
      r->cut = true;
      return 0;  // ends the transfer; what we need is already here
    }
  }
  r->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The message of last resort for an error reply, such as "404 Not Found". A code not in the table,
// say 599, gives "599 status code 599".
std::string status_line(int code) {
  const char* text = "";
  switch (code) {
    case 100: text = "Continue"; break;
    case 101: text = "Switching Protocols"; break;
    case 200: text = "OK"; break;
    case 201: text = "Created"; break;
    case 202: text = "Accepted"; break;
    case 204: text = "No Content"; break;
    case 206: text = "Partial Content"; break;
    case 301: text = "Moved Permanently"; break;
    case 302: text = "Found"; break;
    case 304: text = "Not Modified"; break;
    case 307: text = "Temporary Redirect"; break;
    case 308: text = "Permanent Redirect"; break;
    case 400: text = "Bad Request"; break;
    case 401: text = "Unauthorized"; break;
    case 403: text = "Forbidden"; break;
    case 404: text = "Not Found"; break;
    case 405: text = "Method Not Allowed"; break;
    case 406: text = "Not Acceptable"; break;
    case 408: text = "Request Timeout"; break;
    case 409: text = "Conflict"; break;
    case 410: text = "Gone"; break;
    case 411: text = "Length Required"; break;
    case 412: text = "Precondition Failed"; break;
    case 413: text = "Request Entity Too Large"; break;
    case 414: text = "Request URI Too Long"; break;
    case 415: text = "Unsupported Media Type"; break;
    case 416: text = "Requested Range Not Satisfiable"; break;
    case 422: text = "Unprocessable Entity"; break;
    case 429: text = "Too Many Requests"; break;
    case 431: text = "Request Header Fields Too Large"; break;
    case 500: text = "Internal Server Error"; break;
    case 501: text = "Not Implemented"; break;
    case 502: text = "Bad Gateway"; break;
    case 503: text = "Service Unavailable"; break;
    case 504: text = "Gateway Timeout"; break;
    case 505: text = "HTTP Version Not Supported"; break;
  }
  return *text ? fmt::format("{} {}", code, text) : fmt::format("{} status code {}", code, code);
}

Client::Client(std::string addr, std::string token_file, HTTPOptions http)
    : Addr(std::move(addr)), TokenFile(std::move(token_file)), HTTP(http) {}

// Works on a copy, so other users of the original client keep their time limit.
Client Client::with_timeout(std::chrono::milliseconds limit) const {
  Client c = *this;
  c.HTTP.Timeout = limit;
  return c;
}

Client NewClient(std::string_view addr, std::string_view data_dir) {
  std::string dir(data_dir);
  // "/data" and "/data/" both lead to "/data/daemon.token"; an empty directory leaves the name
  // relative to the working directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return Client(std::string(addr), dir + "daemon.token");
}

// reply is written only after a 2xx status with a body that parsed, and api_error only for other
// statuses; on any other outcome both keep what the caller had in them. Either may be null.
base::Status Client::Do(std::string_view method, std::string_view path, const base::json* body,
                        base::json* reply, APIError* api_error) const {
  // Read anew on each call, so a token replaced on disk is used by the next request of an existing
  // client.
  auto raw_token = base::read_file(TokenFile);
  if (!raw_token)
    return std::unexpected(base::Error(
        ErrNoDaemon, fmt::format("{}: no token at {} ({})", ErrNoDaemon.text, TokenFile,
                                 raw_token.error().message())));
  std::string payload;
  if (body) payload = base::dump(*body);
  auto url = build_url(method, Addr, path);
  if (!url) return std::unexpected(url.error());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    std::string why = base::curl_unavailable();
    return base::fail_plain(why.empty() ? "curl: cannot create a handle" : why);
  }
  CURL* c = curl.get();

  // Trimming takes off a line break at the end of the token file, which would otherwise break up
  // the header.
  std::string auth = "Authorization: Bearer " + std::string(base::trim(*raw_token));
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // A body over 1 KiB would otherwise wait for a "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");
  // Frees the list on every return; libcurl only borrows it, so it has to last through the
  // transfer.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(headers);

  Reply r;
  r.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method_text(method);
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // The token must never go through a proxy named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no time limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(HTTP.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  if (method_text == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method_text != "GET" || body) {
    // libcurl keeps a pointer to payload rather than a copy. Without a body the payload is empty,
    // so a POST or DELETE goes out with length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    if (method_text != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // A write error with cut set is our own stop in on_body: the status and the start of the error
  // body are there, so it is handled as a reply.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && r.cut)) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(base::Error(
        ErrNoDaemon, fmt::format("{} at {}: {}", ErrNoDaemon.text, Addr, detail)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (status >= 200 && status <= 299) {
    // Without a reply pointer the body is not parsed, so a malformed one goes unnoticed.
    if (!reply || status == 204) return {};
    auto v = base::parse_first_value(r.body);
    if (!v) return std::unexpected(v.error());
    *reply = std::move(*v);
    return {};
  }

  // Redirects land here too, since libcurl follows none unless told to.
  APIError e;
  e.Status = static_cast<int>(status);
  // A body that does not parse or has no error object is no failure of its own; code and message
  // stay empty.
  if (auto v = base::parse_first_value(r.body)) {
    if (const base::json* err = base::find_ci(*v, "error"); err && err->is_object()) {
      e.Code = base::get_string(*err, "code").value_or("");
      e.Message = base::get_string(*err, "message").value_or("");
    }
  }
  // Gives the error a readable text even for an empty body: status 503 becomes "503 Service
  // Unavailable".
  if (e.Message.empty()) e.Message = status_line(e.Status);
  if (api_error) *api_error = e;
  return std::unexpected(base::Error(ErrAPI, e.Message));
}

}  // namespace kiv::mcp
