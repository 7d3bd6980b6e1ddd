#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kiv::base {

// 20 lower-case hexadecimal characters: 12 for the creation time in Unix
// milliseconds, 8 random.
std::string NewID();

// n bytes from the system's secure random source.
std::string random_bytes(size_t n);
std::string hex_encode(std::string_view bytes);
// Whether every character is a lower-case hexadecimal digit, as hex_encode
// writes them (true for the empty text).
bool is_lower_hex(std::string_view text);
// The value of a hexadecimal digit of either case; -1 for any other byte.
int hex_digit(char c);
// Hexadecimal text of either case back to its bytes. False, with out
// unspecified, on an odd length or a byte that is no digit.
bool hex_decode(std::string_view text, std::string& out);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as lower-case hexadecimal; the object is spent afterwards.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-", "_") without "=" padding.
std::string base64url_encode(std::string_view bytes);
// Standard alphabet with padding; false on malformed input.
bool base64_decode(std::string_view text, std::string& out);
// Constant-time comparison of two secrets.
bool secret_equal(std::string_view a, std::string_view b);

}  // namespace kiv::base
