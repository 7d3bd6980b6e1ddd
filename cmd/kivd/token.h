// daemon.token: the bearer token every client of the API presents. Created
// once with 32 random bytes as 64 lower-case hex digits and a newline, mode
// 0600; never rewritten. A file that someone cut short is refused rather
// than silently replaced, since clients may hold the old token.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::cmd {

base::Result<std::string> load_token(const std::string& path);

}  // namespace kiv::cmd
