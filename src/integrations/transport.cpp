/*
 * Runs single HTTP transfers through libcurl, either collecting the body up to a limit or handing
 * it on piece by piece. Both entry points let prepare check the address and set the common options
 * on a Transfer, then add their own callbacks and run it. The callbacks report to a sink on the
 * caller's stack, whose flags record that we ended the transfer ourselves. Those flags must be
 * read before the curl result code, which shows such a stop as a write error. Any HTTP status
 * counts as a completed transfer; judging it is left to the caller.
 */
#include "integrations/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/curl_lib.h"
#include "integrations/errors.h"

namespace kiv::integrations {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Sink {
  CURL* curl = nullptr;
  std::string body;
  size_t limit = 0;
  bool over = false;
  bool sized = false;
};

// Returning fewer bytes than were offered makes libcurl abort, which is how the limit is enforced.
size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
  auto* s = static_cast<Sink*>(userp);
  size_t n = size * nmemb;
  if (!s->sized) {
    // One allocation for a reply that announces its length (within the
    // limit), instead of regrowing a large document many times.
    s->sized = true;
    curl_off_t len = -1;
    if (curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0)
      s->body.reserve(std::min(static_cast<size_t>(len), s->limit) + 1);
  }
  // With a limit of 100 and 90 bytes held, a piece of 20 adds 10 and sets over; a body of exactly
  // 100 bytes still passes.
  if (s->body.size() + n > s->limit) {
    s->body.append(data, s->limit - s->body.size());
    s->over = true;
    return 0;  // ends the transfer
  }
  s->body.append(data, n);
  return n;
}

bool is_loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

struct Parsed {
  std::string scheme, host;
};

// Without a flag for a default scheme, an address such as "example.com/x" fails here. On failure
// out may already hold the scheme, so use it only after true.
bool parse(const std::string& url, Parsed& out) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return false;
  out.scheme = part;
  // libcurl allocates each part it returns, so it is copied and then released with curl_free.
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return false;
  out.host = part;
  curl_free(part);
  // An IPv6 host comes back as "[::1]"; is_loopback compares with the bare form.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return true;
}

}  // namespace

std::string url_host(const std::string& url) {
  Parsed p;
  return parse(url, p) ? p.host : "";
}

namespace {

// One transfer under the rules above, its options set; the body goes to
// write_fn with write_data.
struct Transfer {
  // The curl handle keeps pointers to errbuf and the header list, so a Transfer must stay in place
  // from prepare until the transfer is over.
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Parsed p;
};

// The address is checked before a handle exists, so a refused request opens no connection. The
// request is borrowed and must outlive the transfer.
base::Status prepare(Transfer& t, const OutRequest& req, std::chrono::milliseconds timeout) {
  Parsed& p = t.p;
  if (!parse(req.url, p)) {
    // Without libcurl no address parses either; that is not the address's fault.
    if (std::string why = base::curl_unavailable(); !why.empty()) return base::fail(ErrUpstream, why);
    return base::failf(ErrUpstream, "{}: not a valid address", req.method);
  }
  // The loopback exception covers http alone; any other scheme is refused even for this machine.
  if (p.scheme != "https" && !(p.scheme == "http" && is_loopback(p.host)))
    return base::failf(ErrUpstream, "{} {}: only https is allowed to a host other than this machine",
                       req.method, p.host);

  t.curl.reset(curl_easy_init());
  if (!t.curl) return base::failf(ErrUpstream, "{} {}: cannot create a transfer", req.method, p.host);
  CURL* c = t.curl.get();

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Bodies go out at once, without waiting for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  // From here the list belongs to t, which frees it on every way out.
  t.headers.reset(list);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Narrows libcurl to the scheme just checked, so an https address cannot end up on plain http.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, p.scheme == "https" ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy from the environment is fine for outside hosts; a local service
  // is never reached through one.
  if (is_loopback(p.host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no time limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  if (req.method == "HEAD") {
    // Tells libcurl that no body follows; otherwise it would wait for the length a HEAD reply
    // announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    // libcurl does not copy these bytes, so req.body must stay unchanged until the transfer ends.
    // The size is given separately, so a body may contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Setting POSTFIELDS turns the request into a POST; for PUT, PATCH or a GET with a body, the
    // method word is replaced afterwards.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

std::unexpected<base::Error> transfer_error(const Transfer& t, const OutRequest& req, CURLcode rc) {
  // errbuf holds the more specific text but can stay empty, in which case the general text for the
  // code is used.
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  return base::failf(ErrUpstream, "{} {}: {}", req.method, t.p.host, detail);
}

// Shared by the header and body callbacks of one transfer; head and body point to the caller's
// objects.
struct StreamSink {
  OutHead* head;
  const BodyFn* body;
  bool stopped = false;
};

// libcurl passes one header line per call, without a terminating zero. Each path returns n, since
// any other count would abort the transfer.
size_t on_header(char* data, size_t size, size_t nmemb, void* userp) {
  auto* s = static_cast<StreamSink*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx may come first): its head only.
    *s->head = OutHead{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Reads the digits after the first blank: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2
      // 200" gives 200.
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      s->head->status = status;
    }
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the head has no colon and is dropped here.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (s->head->content_type.empty() && curl_strequal(name.c_str(), "content-type"))
    s->head->content_type = std::string(value);
  s->head->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_piece(char* data, size_t size, size_t nmemb, void* userp) {
  auto* s = static_cast<StreamSink*>(userp);
  size_t n = size * nmemb;
  // The head is complete by now, so the callback can decide by status or content type whether it
  // wants the body.
  if (!(*s->body)(*s->head, std::string_view(data, n))) {
    s->stopped = true;
    return 0;  // ends the transfer
  }
  return n;
}

}  // namespace

// Lengths are compared first, so "Content" does not match "Content-Type". The name is copied
// because a string_view need not end in a zero, which the curl function expects.
std::string OutHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && curl_strnequal(k.c_str(), std::string(name).c_str(), k.size())) return v;
  return "";
}

base::Result<OutReply> perform(const OutRequest& req, size_t limit, std::chrono::milliseconds timeout) {
  Transfer t;
  if (auto st = prepare(t, req, timeout); !st) return std::unexpected(st.error());
  CURL* c = t.curl.get();
  Sink sink;
  sink.curl = c;
  sink.limit = limit;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  // Must come before the check of rc, or an oversized reply would be reported as a plain write
  // error.
  if (sink.over) return base::failf(ErrUpstream, "{} replied with more than {} bytes", t.p.host, limit);
  if (rc != CURLE_OK) return transfer_error(t, req, rc);
  OutReply out;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  char* ct = nullptr;
  // The text belongs to the handle and is null when the reply had no such header, so it is copied
  // while t still exists.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  out.body = std::move(sink.body);
  return out;
}

base::Status perform_stream(const OutRequest& req, std::chrono::milliseconds timeout, OutHead& head,
                            const BodyFn& body) {
  // Cleared before prepare, so a refused request leaves status 0 and nothing from an earlier call.
  head = OutHead{};
  Transfer t;
  if (auto st = prepare(t, req, timeout); !st) return st;
  CURL* c = t.curl.get();
  StreamSink sink{&head, &body};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_piece);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // A stop asked for by the callback makes rc a write error too, so it is sorted out first and
  // counts as success.
  if (sink.stopped) return {};
  if (rc != CURLE_OK) return transfer_error(t, req, rc);
  return {};
}

}  // namespace kiv::integrations
