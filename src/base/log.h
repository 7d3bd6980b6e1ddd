// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "). The MCP server mode sets a
// prefix that goes before the date, since its standard output carries the
// protocol and its standard error is read by the agent.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kiv::base {

void set_log_prefix(std::string prefix);
// Redirects log lines (tests); -1 restores standard error.
void set_log_fd(int fd);
void log_line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kiv::base
