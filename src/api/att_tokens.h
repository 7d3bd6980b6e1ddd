// Attachment tokens: short-lived secrets that let a bare URL (an <img> or a
// PDF viewer in the webview, which cannot send the Authorization header)
// fetch attachments. Kept in memory only; a restart forgets them all.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::api {

class AttTokens {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kLife{600};

  struct Issued {
    std::string token;   // 64 lower-case hexadecimal characters
    int64_t expires_at;  // Unix ms
  };
  // A new token, good for kLife. Tokens already expired are dropped here
  // and only here.
  Issued issue();
  // Stored and not yet expired. Removes nothing.
  bool ok(std::string_view token);

  // Tokens held, expired ones included.
  size_t count();

  // Tests set the time.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::mutex tokMu;  // guards attTokens; nothing else is taken under it
  // By the SHA-256 of the token, so that the map's comparisons, whose time
  // depends on the bytes compared, reveal nothing of a live token.
  std::map<std::string, Clock::time_point, std::less<>> attTokens;
};

}  // namespace kiv::api
