// Listen and connect addresses of the daemon: "host:port", an IPv6 host in
// square brackets. The daemon and its clients only ever talk over the
// loopback interface, since the token travels in the clear.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::mcp {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" ("[v6]:port" for IPv6). The port is not checked here.
base::Result<HostPort> split_host_port(std::string_view addr);

// One of the three loopback spellings the daemon accepts: 127.0.0.1,
// localhost, ::1 (exact texts).
bool is_loopback_host(std::string_view host);

}  // namespace kiv::mcp
