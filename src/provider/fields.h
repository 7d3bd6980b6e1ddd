// Lenient reads of the agents' JSON shared by the provider's readers: keys
// without regard to letter case, a value of the wrong type counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::provider::fields {

inline std::string str(const base::json& obj, std::string_view key) {
  return base::get_string(obj, key).value_or("");
}

// A nested object, or nullptr when absent or of another type.
inline const base::json* object(const base::json& obj, std::string_view key) {
  const base::json* v = base::find_ci(obj, key);
  return v && v->is_object() ? v : nullptr;
}

// One line as a JSON object; nullopt for anything else.
inline std::optional<base::json> decode(std::string_view line) {
  auto t = base::trim(line);
  if (t.empty() || t.front() != '{') return std::nullopt;
  auto v = base::parse_json(t);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

}  // namespace kiv::provider::fields
