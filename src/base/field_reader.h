// Reading request records from JSON: keys match without regard to letter
// case (an exact match first), an absent key and null leave the field as it
// was (optional fields tell them apart), a value of the wrong type is an
// error, and in strict mode a key the record does not have is an error too.
// The API's bodies and WebSocket messages, the MCP server's tool arguments and
// the board's stored documents all read through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::base {

class FieldReader {
 public:
  FieldReader(const json& value, bool strict);

  // Each reader names one field of the record; the first failure is kept
  // and later reads do nothing.
  FieldReader& str(std::string_view key, std::string& out);
  FieldReader& i64(std::string_view key, int64_t& out);
  FieldReader& integer(std::string_view key, int& out);
  FieldReader& boolean(std::string_view key, bool& out);
  FieldReader& opt_str(std::string_view key, std::optional<std::string>& out);
  FieldReader& opt_i64(std::string_view key, std::optional<int64_t>& out);
  FieldReader& opt_int(std::string_view key, std::optional<int>& out);
  FieldReader& opt_bool(std::string_view key, std::optional<bool>& out);
  FieldReader& strings(std::string_view key, std::vector<std::string>& out);
  // Standard base64 text into bytes.
  FieldReader& bytes(std::string_view key, std::string& out);
  // A nested record (absent or null: present stays false and fill is not
  // called). The nested reader has the same strictness.
  FieldReader& object(std::string_view key, bool& present,
                      const std::function<void(FieldReader&)>& fill);
  // A list of records: `each` runs once per element, in order, with a reader
  // of the same strictness over that element (a null element reads as an
  // empty record).
  FieldReader& objects(std::string_view key, const std::function<void(FieldReader&)>& each);
  // A key the record knows but whose value is not read (accepted and ignored).
  FieldReader& ignore(std::string_view key);

  // The first failure, and in strict mode a key that no reader named.
  Status finish();

 private:
  // The value for a key, nullptr when absent or null.
  const json* lookup(std::string_view key);
  void type_error(std::string_view key, const json& v, std::string_view want);
  // Fills a record from v with a reader of the same strictness; false (and
  // the failure kept) when that reader failed.
  bool nested(const json& v, const std::function<void(FieldReader&)>& fill);

  const json& v_;
  bool strict_;
  std::vector<std::string> known_;
  std::string err_;
};

inline constexpr Sentinel ErrBadBody{"invalid JSON body"};

// Parses the first JSON value of a request body and fills a record from it.
// The error reads "invalid JSON body: <what the reader found>".
Status decode_json(std::string_view body, bool strict,
                         const std::function<void(FieldReader&)>& fill);
// The same for a text that must be one JSON value as a whole (white space
// around it aside): a WebSocket message, where anything after the value
// would otherwise be dropped unseen.
Status decode_json_whole(std::string_view text, bool strict,
                               const std::function<void(FieldReader&)>& fill);

}  // namespace kiv::base
