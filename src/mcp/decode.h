// Reading request records for the MCP server: the shared record reader, with
// its failure told as the decoder's own message ("json: unknown field ...")
// rather than as an invalid HTTP body.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/field_reader.h"

namespace kiv::mcp {

// `text` must be one JSON value as a whole (white space around it aside).
base::Status decode_whole(std::string_view text, bool strict,
                          const std::function<void(base::FieldReader&)>& fill);

}  // namespace kiv::mcp
