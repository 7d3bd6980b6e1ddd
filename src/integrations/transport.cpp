#include "integrations/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/curl_init.h"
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

bool parse(const std::string& url, Parsed& out) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return false;
  out.scheme = part;
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return false;
  out.host = part;
  curl_free(part);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return true;
}

}  // namespace

std::string url_host(const std::string& url) {
  Parsed p;
  return parse(url, p) ? p.host : "";
}

base::Result<OutReply> perform(const OutRequest& req, size_t limit, std::chrono::milliseconds timeout) {
  Parsed p;
  if (!parse(req.url, p)) return base::failf(ErrUpstream, "{}: not a valid address", req.method);
  if (p.scheme != "https" && !(p.scheme == "http" && is_loopback(p.host)))
    return base::failf(ErrUpstream, "{} {}: only https is allowed to a host other than this machine",
                       req.method, p.host);

  base::init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::failf(ErrUpstream, "{} {}: cannot create a transfer", req.method, p.host);
  CURL* c = curl.get();

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Bodies go out at once, without waiting for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Sink sink;
  sink.curl = c;
  sink.limit = limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, p.scheme == "https" ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy from the environment is fine for outside hosts; a local service
  // is never reached through one.
  if (is_loopback(p.host)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.over) return base::failf(ErrUpstream, "{} replied with more than {} bytes", p.host, limit);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::failf(ErrUpstream, "{} {}: {}", req.method, p.host, detail);
  }
  OutReply out;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  out.body = std::move(sink.body);
  return out;
}

}  // namespace kiv::integrations
