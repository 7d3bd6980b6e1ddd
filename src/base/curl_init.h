// libcurl's global set-up is not thread-safe: the program calls it once
// before it starts threads, and every user of libcurl calls it again (a no-op
// then) so that tests and commands that skip the program's entry still work.
#pragma once

namespace kiv::base {

void init_curl_once();

}  // namespace kiv::base
