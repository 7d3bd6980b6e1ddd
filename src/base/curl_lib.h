// libcurl, opened on its first use rather than linked (curl_lib.cpp,
// dynlib.h). Without it every curl call fails; callers say why with
// curl_unavailable().
#pragma once

#include <string>
#include <vector>

namespace kiv::base {

// "libcurl cannot be loaded: <name>: <error>; …" for each library file
// tried, or empty when libcurl is loaded. Loads it if no call has yet.
std::string curl_unavailable();

// Tests: the library files tried instead of the usual ones. Takes effect
// only before the process's first curl call.
void set_curl_candidates(std::vector<std::string> names);

}  // namespace kiv::base
