/*
 * Issues random tokens and checks them later by hash: the plain token goes to the caller, while
 * the map, shared under one mutex, keeps digest and expiry.
 */
#include "api/att_tokens.h"

#include "base/id.h"

namespace kiv::api {

AttTokens::Issued AttTokens::issue() {
  std::string token = base::hex_encode(base::random_bytes(32));
  auto t = now();
  auto expiry = t + kLife;
  {
    std::lock_guard lk(tokMu);
    // An entry whose expiry equals t survives this sweep, yet ok() already refuses it, since it
    // needs t < expiry.
    std::erase_if(attTokens, [&](const auto& e) { return e.second < t; });
    attTokens.emplace(base::sha256_hex(token), expiry);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
  return {std::move(token), static_cast<int64_t>(ms)};
}

bool AttTokens::ok(std::string_view token) {
  if (token.empty()) return false;
  auto t = now();
  std::string key = base::sha256_hex(token);
  std::lock_guard lk(tokMu);
  auto it = attTokens.find(key);
  return it != attTokens.end() && t < it->second;
}

size_t AttTokens::count() {
  std::lock_guard lk(tokMu);
  return attTokens.size();
}

}  // namespace kiv::api
