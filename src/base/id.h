#pragma once

#include <string>

namespace kiv::base {

// 20 lower-case hexadecimal characters: 12 for the creation time in Unix
// milliseconds, 8 random.
std::string NewID();

// n bytes from the system's secure random source.
std::string random_bytes(size_t n);
std::string hex_encode(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-", "_") without "=" padding.
std::string base64url_encode(std::string_view bytes);
// Standard alphabet with padding; false on malformed input.
bool base64_decode(std::string_view text, std::string& out);
// Constant-time comparison of two secrets.
bool secret_equal(std::string_view a, std::string_view b);

}  // namespace kiv::base
