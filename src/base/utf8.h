#pragma once

#include <string>
#include <string_view>

namespace kiv::base {

bool valid_utf8(std::string_view s);
// The length of the valid UTF-8 character at s[i] and its code point; 0 when
// the byte starts none.
size_t utf8_at(std::string_view s, size_t i, char32_t& cp);
// Characters, each byte that starts no valid character counting as one.
size_t count_chars(std::string_view s);
// Appends the code point as UTF-8; a surrogate or a value above U+10FFFF,
// which UTF-8 cannot carry, becomes U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// s without the bytes that belong to no valid UTF-8 character.
std::string drop_invalid_utf8(std::string_view s);
// The longest prefix of at most max_bytes bytes that does not end inside a
// UTF-8 character (for text meant for people).
std::string_view cut_utf8(std::string_view s, size_t max_bytes);
// The longest suffix of at most max_bytes bytes that does not begin inside a
// UTF-8 character.
std::string_view tail_utf8(std::string_view s, size_t max_bytes);
// Length of the valid UTF-8 sequence at s[i], 0 when none starts there.
size_t utf8_len_at(std::string_view s, size_t i);
// Invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Each run of bytes that are not valid UTF-8 replaced by one U+FFFD (for
// outside documents shown as text).
std::string to_valid_utf8(std::string_view s);
// Unicode lower case with the root locale, whatever LANG says.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// ASCII-only lower case (protocol words, header names).
std::string ascii_lower(std::string_view s);
// Equal without regard to ASCII letter case.
bool ascii_iequal(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);

}  // namespace kiv::base
