// libcurl's global set-up, done by the first user of libcurl rather than at
// the program's start: it loads the TLS libraries' pages, which a daemon that
// never reaches an outside service need not hold, and it would lengthen the
// road to the listener. libcurl's set-up is thread-safe from 7.84 on (Debian
// 12 ships 7.88); the call is made once.
#pragma once

namespace kiv::base {

void init_curl_once();

}  // namespace kiv::base
