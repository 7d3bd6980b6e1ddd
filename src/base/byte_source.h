// A stream of bytes that its reader pulls from: an upload's request body as
// the connection receives it, a file being restored, a string in tests.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::base {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to buf.size() bytes and answers how many; 0 only at the end.
  // After an error the stream is over.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// The bytes of a string, in pieces as the reader asks.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

}  // namespace kiv::base
