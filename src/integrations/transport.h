// The one way the integrations talk to outside services: libcurl under
// fixed rules. https only, plain http only to a loopback host; certificates
// always checked; no redirect followed; proxies from the environment
// honoured except for loopback hosts; the reply read up to a byte limit,
// which is told apart from transport failures. Messages name the method and
// the host, never the address (it may carry a token in its query).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kiv::integrations {

struct OutRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or for any method but GET
};

// A 2xx status.
inline bool ok_status(int status) { return status >= 200 && status <= 299; }

struct OutReply {
  int status = 0;
  std::string content_type;  // the reply's Content-Type header as sent
  std::string body;
};

// Performs the request within the time limit (connecting, sending and the
// whole reply). Failures are ErrUpstream: "<METHOD> <host>: <what failed>",
// and "<host> replied with more than <limit> bytes" past the limit.
base::Result<OutReply> perform(const OutRequest& req, size_t limit, std::chrono::milliseconds timeout);

// The head of a reply, filled as it arrives.
struct OutHead {
  int status = 0;            // 0 until the status line came
  std::string content_type;  // the Content-Type header as sent
  // Every header of the reply, names as sent, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, the name in any letter case; "" when absent.
  std::string header(std::string_view name) const;
};

// Called with each piece of the body once the head is complete; false stops
// the transfer there, which is no failure.
using BodyFn = std::function<bool(const OutHead& head, std::string_view piece)>;

// The same rules as perform, for a caller that takes the body as it
// arrives. `head` holds what came before a failure (status 0 when the
// failure came before the status line).
base::Status perform_stream(const OutRequest& req, std::chrono::milliseconds timeout, OutHead& head,
                            const BodyFn& body);

// The host of an address ("" when it has none), without brackets.
std::string url_host(const std::string& url);

}  // namespace kiv::integrations
