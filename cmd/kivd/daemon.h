// The daemon role: start-up in a fixed order, serving until SIGINT, SIGTERM
// or a listener failure, and shutdown in the reverse order.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::cmd {

struct DaemonConfig {
  std::string addr;        // as typed
  std::string data_dir;    // absolute
  std::string notes_dir;   // absolute
  std::string ocr_helper;  // may be empty
  std::string linear_url;
  std::string linear_mcp_url;
  std::string google_api_url;
  std::string google_oauth_url;
};

// Returns when the daemon has stopped: nothing after a clean signal-started
// shutdown, else the error that ended it.
base::Status run(const DaemonConfig& cfg);

// The host must be one of the loopback spellings; checked before anything
// touches the disk.
base::Status check_listen_address(std::string_view addr);

}  // namespace kiv::cmd
