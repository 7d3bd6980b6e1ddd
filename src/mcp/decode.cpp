/*
 * Runs the shared JSON decoder over a text and, on failure, returns a new plain error whose
 * message lacks the leading ErrBadBody text and its colon.
 */
#include "mcp/decode.h"

#include <string>

namespace kiv::mcp {

base::Status decode_whole(std::string_view text, bool strict,
                          const std::function<void(base::FieldReader&)>& fill) {
  auto st = base::decode_json_whole(text, strict, fill);
  if (st) return {};
  std::string_view msg = st.error().message();
  const std::string_view prefix = base::ErrBadBody.text;
  if (msg.starts_with(prefix) && msg.substr(prefix.size()).starts_with(": "))
    msg.remove_prefix(prefix.size() + 2);
  return base::fail_plain(std::string(msg));
}

}  // namespace kiv::mcp
