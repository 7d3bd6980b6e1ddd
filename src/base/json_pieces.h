// A JSON string written in pieces (defined with the other writers in
// json.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::base {

// Writes one JSON string as append_json_string does, a slice of it at a
// time: for replies whose escaped form is too large to hold whole (ten
// megabytes of control characters are sixty as JSON). s must outlive it.
class JsonStringPieces {
 public:
  explicit JsonStringPieces(std::string_view s, size_t slice = 64 * 1024);
  // The length of the whole written string, quotes included.
  uint64_t size() const { return size_; }
  // Appends the next piece (at most `slice` bytes of s, escaped) to out;
  // false once everything has been written.
  bool next(std::string& out);

 private:
  std::string_view s_;
  size_t slice_;
  bool valid_;
  uint64_t size_ = 0;
  size_t pos_ = 0;
  bool opened_ = false;
  bool done_ = false;
};

}  // namespace kiv::base
