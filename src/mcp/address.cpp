/*
 * Splits an address into host and port by text alone and tests the host against fixed loopback
 * spellings. Nothing is resolved, and the two functions are independent: splitting accepts any
 * host.
 */
#include "mcp/address.h"

#include <fmt/format.h>

namespace kiv::mcp {
namespace {

base::Result<HostPort> addr_error(std::string_view addr, std::string_view why) {
  return base::fail_plain(fmt::format("address {}: {}", addr, why));
}

}  // namespace

// The last colon separates the port, so "::1:80" without brackets leaves "::1" as host and is
// refused for its colons. "localhost:" passes with an empty port.
base::Result<HostPort> split_host_port(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr_error(addr, "missing port in address");
  std::string_view host;
  size_t host_end_for_brackets = 0;  // where ']' may no longer occur
  size_t open_from = 0;              // where '[' may no longer occur
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return addr_error(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addr_error(addr, "missing port in address");
    // The port's colon must directly follow the bracket. "[::1]:80:90" has its last colon further
    // on and is refused.
    if (end + 1 != colon) {
      if (addr[end + 1] == ':') return addr_error(addr, "too many colons in address");
      return addr_error(addr, "missing port in address");
    }
    host = addr.substr(1, end - 1);
    // For "[::1]:80" the searches below start behind the opening bracket and behind the closing
    // one, so just a second bracket is an error.
    open_from = 1;
    host_end_for_brackets = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return addr_error(addr, "too many colons in address");
  }
  if (addr.substr(open_from).find('[') != std::string_view::npos)
    return addr_error(addr, "unexpected '[' in address");
  if (addr.substr(host_end_for_brackets).find(']') != std::string_view::npos)
    return addr_error(addr, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace kiv::mcp
