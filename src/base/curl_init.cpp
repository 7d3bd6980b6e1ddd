/*
 * Makes libcurl's global set-up run once, however many threads ask together.
 */
#include "base/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace kiv::base {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kiv::base
