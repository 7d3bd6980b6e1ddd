/*
 * Fills a caller's record from JSON through a chain of reads that share one error text.
 * decode_json and decode_json_whole parse the text, pass a reader to the caller's fill function
 * and take the verdict from finish(). A read goes through lookup(), which also records the key's
 * name, so that finish() can find unnamed keys in strict mode. After a failure lookups yield
 * nothing, so a chain needs no checks between its reads. Fields read before the failure keep their
 * new values, so a record counts only when the status is good.
 */
#include "base/field_reader.h"

#include <limits>

#include "base/id.h"
#include "base/utf8.h"

namespace kiv::base {
namespace {

std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    // Signed, unsigned and floating-point values share this name.
    default: return "number";
  }
}

// nlohmann's texts begin with "[json.exception.parse_error.101] "; what
// follows is the part a person can use.
std::string reader_text(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
// are taken. 9223372036854775807 still fits; one more gives nullopt, as does a value written with
// a fraction, such as 1.0.
std::optional<int64_t> as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

// The reader keeps a reference to value, which must outlive it. Null passes as a record with no
// keys; an array or a scalar sets the error here, so every later lookup comes back empty.
FieldReader::FieldReader(const json& value, bool strict) : v_(value), strict_(strict) {
  if (!v_.is_object() && !v_.is_null())
    err_ = "json: cannot unmarshal " + std::string(type_name(v_)) + " into an object";
}

const json* FieldReader::lookup(std::string_view key) {
  // The name is recorded before the early returns, so a key that is present but null still counts
  // as known in finish().
  known_.emplace_back(ascii_lower(key));
  if (!err_.empty() || !v_.is_object()) return nullptr;
  const json* v = find_ci(v_, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void FieldReader::type_error(std::string_view key, const json& v, std::string_view want) {
  if (!err_.empty()) return;
  std::string what(type_name(v));
  // A number is shown with its value, as in: cannot unmarshal number 3.5 into field "n" of type
  // int64.
  if (v.is_number()) what = "number " + dump(v);
  err_ = "json: cannot unmarshal " + what + " into field \"" + std::string(key) + "\" of type " +
         std::string(want);
}

FieldReader& FieldReader::str(std::string_view key, std::string& out) {
  const json* v = lookup(key);
  if (!v) return *this;
  if (!v->is_string()) {
    type_error(key, *v, "string");
    return *this;
  }
  out = v->get<std::string>();
  return *this;
}

FieldReader& FieldReader::i64(std::string_view key, int64_t& out) {
  const json* v = lookup(key);
  if (!v) return *this;
  auto n = as_i64(*v);
  if (!n) {
    type_error(key, *v, "int64");
    return *this;
  }
  out = *n;
  return *this;
}

FieldReader& FieldReader::integer(std::string_view key, int& out) {
  const json* v = lookup(key);
  if (!v) return *this;
  auto n = as_i64(*v);
  // The range is checked at 64 bits, before the cast: 2147483648 passes as_i64 but is refused here
  // rather than wrapped.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    type_error(key, *v, "int");
    return *this;
  }
  out = static_cast<int>(*n);
  return *this;
}

FieldReader& FieldReader::boolean(std::string_view key, bool& out) {
  const json* v = lookup(key);
  if (!v) return *this;
  if (!v->is_boolean()) {
    type_error(key, *v, "bool");
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

// The first lookup only settles whether there is a value, since str() alone would not tell an
// absent key from an empty string. Absent or null leaves out untouched.
FieldReader& FieldReader::opt_str(std::string_view key, std::optional<std::string>& out) {
  std::string s;
  const json* v = lookup(key);
  if (!v) return *this;
  known_.pop_back();  // str() names it again
  str(key, s);
  // A value came back from lookup(), so no earlier error was held; one present now comes from this
  // very read.
  if (err_.empty()) out = std::move(s);
  return *this;
}

FieldReader& FieldReader::opt_i64(std::string_view key, std::optional<int64_t>& out) {
  int64_t n = 0;
  const json* v = lookup(key);
  if (!v) return *this;
  known_.pop_back();
  i64(key, n);
  if (err_.empty()) out = n;
  return *this;
}

FieldReader& FieldReader::opt_int(std::string_view key, std::optional<int>& out) {
  int n = 0;
  const json* v = lookup(key);
  if (!v) return *this;
  known_.pop_back();
  integer(key, n);
  if (err_.empty()) out = n;
  return *this;
}

FieldReader& FieldReader::opt_bool(std::string_view key, std::optional<bool>& out) {
  bool b = false;
  const json* v = lookup(key);
  if (!v) return *this;
  known_.pop_back();
  boolean(key, b);
  if (err_.empty()) out = b;
  return *this;
}

FieldReader& FieldReader::strings(std::string_view key, std::vector<std::string>& out) {
  const json* v = lookup(key);
  if (!v) return *this;
  if (!v->is_array()) {
    type_error(key, *v, "[]string");
    return *this;
  }
  // Elements gather in a local list, so a bad one leaves out as it was. A null element becomes an
  // empty string: ["a", null] gives "a" and "". An empty array empties out.
  std::vector<std::string> got;
  for (const auto& e : *v) {
    if (e.is_null()) {
      got.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      type_error(key, e, "string");
      return *this;
    }
    got.push_back(e.get<std::string>());
  }
  out = std::move(got);
  return *this;
}

FieldReader& FieldReader::bytes(std::string_view key, std::string& out) {
  const json* v = lookup(key);
  if (!v) return *this;
  if (!v->is_string()) {
    type_error(key, *v, "[]byte");
    return *this;
  }
  std::string decoded;
  if (!base64_decode(v->get_ref<const std::string&>(), decoded)) {
    if (err_.empty()) err_ = "illegal base64 data in field \"" + std::string(key) + "\"";
    return *this;
  }
  out = std::move(decoded);
  return *this;
}

FieldReader& FieldReader::object(std::string_view key, bool& present,
                                 const std::function<void(FieldReader&)>& fill) {
  const json* v = lookup(key);
  if (!v) return *this;
  if (!v->is_object()) {
    type_error(key, *v, "object");
    return *this;
  }
  // An empty object also sets present. When the nested read fails it stays as it was, though fill
  // may already have changed some fields.
  if (nested(*v, fill)) present = true;
  return *this;
}

// The inner reader has its own list of known keys, so strict mode checks each level separately.
// Its message is kept unchanged and names the inner key without the outer one.
bool FieldReader::nested(const json& v, const std::function<void(FieldReader&)>& fill) {
  FieldReader inner(v, strict_);
  fill(inner);
  auto st = inner.finish();
  if (st) return true;
  if (err_.empty()) err_ = st.error().message();
  return false;
}

FieldReader& FieldReader::objects(std::string_view key,
                                  const std::function<void(FieldReader&)>& each) {
  const json* v = lookup(key);
  if (!v) return *this;
  if (!v->is_array()) {
    type_error(key, *v, "[]object");
    return *this;
  }
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null()) {
      type_error(key, e, "object");
      return *this;
    }
    // Reading stops at the first bad element, but what the callback did for the elements before it
    // stays done.
    if (!nested(e, each)) return *this;
  }
  return *this;
}

FieldReader& FieldReader::ignore(std::string_view key) {
  known_.emplace_back(ascii_lower(key));
  return *this;
}

// Must come after all reads, because a key not yet named would be reported as unknown in strict
// mode.
Status FieldReader::finish() {
  if (err_.empty() && strict_ && v_.is_object()) {
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      // Both sides are in lower case, so "Name" and "name" in one object both match a field called
      // name. The error shows the key as the sender spelled it.
      std::string k = ascii_lower(it.key());
      bool found = false;
      for (const auto& n : known_)
        if (n == k) {
          found = true;
          break;
        }
      if (!found) {
        err_ = "json: unknown field \"" + it.key() + "\"";
        break;
      }
    }
  }
  if (err_.empty()) return {};
  return fail_plain(err_);
}

namespace {

Status fill_record(const Result<json>& v, bool strict,
                         const std::function<void(FieldReader&)>& fill) {
  if (!v) {
    std::string msg = v.error().message();
    std::string_view m = msg;
    std::string_view prefix = ErrBadJSON.text;
    // The parser's own prefix goes first, or the text would not begin with the bracket that
    // reader_text looks for, and the message would carry two introductions.
    if (m.starts_with(prefix) && m.substr(prefix.size()).starts_with(": "))
      m.remove_prefix(prefix.size() + 2);
    return fail(ErrBadBody, reader_text(m));
  }
  FieldReader r(*v, strict);
  // The callback runs even when the body is not an object; its reads then find nothing and
  // finish() reports the constructor's error.
  fill(r);
  auto st = r.finish();
  if (!st) return fail(ErrBadBody, st.error().message());
  return {};
}

}  // namespace

Status decode_json(std::string_view body, bool strict,
                         const std::function<void(FieldReader&)>& fill) {
  return fill_record(parse_first_value(body), strict, fill);
}

Status decode_json_whole(std::string_view text, bool strict,
                               const std::function<void(FieldReader&)>& fill) {
  return fill_record(parse_json(text), strict, fill);
}

}  // namespace kiv::base
