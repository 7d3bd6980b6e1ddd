// JSON writing and reading shared by every module.
//
// Writing never throws: every dump goes through `dump`, which replaces
// invalid UTF-8 (texts cut at a byte limit can end inside a character).
// Records fix their key order with `ordered_json` or with `ObjectWriter`,
// which can also splice bytes that are already JSON (stored payloads are sent
// as their bytes, never re-parsed and re-dumped).
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kiv::base {

using json = nlohmann::json;                  // keys sorted by byte order
using ordered_json = nlohmann::ordered_json;  // keys in insertion order

inline constexpr Sentinel ErrBadJSON{"invalid JSON"};

std::string dump(const json& v);
std::string dump(const ordered_json& v);

// Removes insignificant white space from JSON text without re-encoding it:
// strings (and their escapes) are copied byte for byte.
std::string compact_json(std::string_view raw);

// Writes '<', '>' and '&' as \u003c, \u003e, \u0026. Safe on any JSON text,
// since those characters can only occur inside strings. Copies spans between
// those characters; the overload taking the text by value returns it
// unchanged (no copy) when nothing needs escaping.
std::string escape_html(std::string_view raw_json);
std::string escape_html(std::string&& raw_json);
inline std::string escape_html(const char* raw_json) { return escape_html(std::string_view(raw_json)); }
// Appends escape_html(raw_json) to out.
void append_escaped_html(std::string& out, std::string_view raw_json);

// Appends s as one JSON string, exactly as escape_html(dump(json(s))) would
// write it, without building the intermediate texts (a note of ten
// megabytes of control characters is sixty as JSON).
void append_json_string(std::string& out, std::string_view s);

// Builds one JSON object with keys in call order.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  ObjectWriter& field(std::string_view key, const ordered_json& value);
  // Text and integers are written without building a JSON value (JSON
  // values themselves would convert to either, hence the constraints).
  template <class T>
    requires(std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, json> &&
             !std::is_same_v<T, ordered_json>)
  ObjectWriter& field(std::string_view k, const T& value) {
    key(k);
    string(value);
    return *this;
  }
  template <std::integral T>
    requires(!std::is_same_v<T, bool>)
  ObjectWriter& field(std::string_view k, T value) {
    key(k);
    integer(value);
    return *this;
  }
  // value_json must already be one valid JSON value (it is copied as it is).
  ObjectWriter& raw(std::string_view key, std::string_view value_json);
  std::string finish();

 private:
  void key(std::string_view k);
  void string(std::string_view v);
  template <std::integral T>
  void integer(T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  std::string out_;
  bool first_ = true;
};

// UTF-8's byte-order mark, which a JSON text may begin with.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The text without one leading byte-order mark. Both readers below skip it,
// so that a text with the mark reads as the same text without it.
std::string_view skip_byte_order_mark(std::string_view text);

// Parses the first JSON value of the text; what follows it is ignored.
Result<json> parse_first_value(std::string_view text);
// Parses the whole text as one JSON value (trailing white space allowed).
Result<json> parse_json(std::string_view text);

// Looks up a key of a JSON object without regard to ASCII letter case, an
// exact match first. nullptr when absent or when obj is not an object.
const json* find_ci(const json& obj, std::string_view key);

// Lenient typed reads for outside JSON: a missing key or a value of the wrong
// JSON type counts as absent.
std::optional<std::string> get_string(const json& obj, std::string_view key);
std::optional<int64_t> get_int(const json& obj, std::string_view key);
std::optional<double> get_number(const json& obj, std::string_view key);
std::optional<bool> get_bool(const json& obj, std::string_view key);

}  // namespace kiv::base
