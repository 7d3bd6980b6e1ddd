// libcurl's calls that this program makes, bound to the library on the first
// one. The program is not linked to libcurl (see dynlib.h): these definitions
// stand where the library's would, so callers use the curl API as usual.
// Without the library, a handle cannot be made and every call fails with
// CURLE_FAILED_INIT; the log says why once.
#define CURL_DISABLE_TYPECHECK
#include "base/curl_lib.h"

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "base/dynlib.h"

namespace {

std::vector<std::string>& candidates() {
  static std::vector<std::string> names{"libcurl.so.4", "libcurl-gnutls.so.4"};
  return names;
}

// The library with its global set-up done, on the first call any caller
// makes: no caller has to remember the set-up, and a daemon that never
// reaches an outside service never loads the TLS libraries' pages it brings.
// The set-up is thread-safe from libcurl 7.84 on (Debian 12 ships 7.88).
kiv::base::DynLib& curl_lib() {
  static kiv::base::DynLib& lib = []() -> kiv::base::DynLib& {
    static kiv::base::DynLib l{"libcurl", candidates()};
    if (auto* init = l.function<decltype(::curl_global_init)>("curl_global_init")) init(CURL_GLOBAL_DEFAULT);
    return l;
  }();
  return lib;
}

// The library's own function of the same name, or nullptr without it.
#define KIV_CURL_BIND(name) \
  static auto* const real = curl_lib().function<decltype(::name)>(#name)

}  // namespace

namespace kiv::base {

std::string curl_unavailable() {
  std::string why = curl_lib().error();
  return why.empty() ? why : "libcurl cannot be loaded: " + why;
}

void set_curl_candidates(std::vector<std::string> names) { candidates() = std::move(names); }

}  // namespace kiv::base

extern "C" {

CURL* curl_easy_init(void) {
  KIV_CURL_BIND(curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  KIV_CURL_BIND(curl_easy_cleanup);
  if (real) real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  KIV_CURL_BIND(curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

// The one argument after the option is a long, a pointer or a curl_off_t;
// the option's number says which, so it is passed on with its own type.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  KIV_CURL_BIND(curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode rc = CURLE_FAILED_INIT;
  if (!real) {
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = real(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  KIV_CURL_BIND(curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real ? real(curl, info, out) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  KIV_CURL_BIND(curl_easy_strerror);
  if (real) return real(code);
  static const std::string missing = [] {
    std::string why = kiv::base::curl_unavailable();
    return why.empty() ? std::string("libcurl lacks curl_easy_strerror") : why;
  }();
  return missing.c_str();
}

void curl_free(void* p) {
  KIV_CURL_BIND(curl_free);
  if (real) real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  KIV_CURL_BIND(curl_slist_append);
  return real ? real(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  KIV_CURL_BIND(curl_slist_free_all);
  if (real) real(list);
}

int curl_strequal(const char* a, const char* b) {
  KIV_CURL_BIND(curl_strequal);
  return real ? real(a, b) : 0;
}

int curl_strnequal(const char* a, const char* b, size_t n) {
  KIV_CURL_BIND(curl_strnequal);
  return real ? real(a, b, n) : 0;
}

CURLU* curl_url(void) {
  KIV_CURL_BIND(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  KIV_CURL_BIND(curl_url_cleanup);
  if (real) real(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  KIV_CURL_BIND(curl_url_set);
  return real ? real(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  KIV_CURL_BIND(curl_url_get);
  return real ? real(u, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
