/*
 * Makes ids, random bytes and digests, and converts bytes to and from hexadecimal and base64 text,
 * with OpenSSL doing the hashing. The functions build on one another: an id is a clock reading
 * followed by random bytes put through the hex encoder, and both ways of computing a SHA-256 end
 * in that encoder too. The free functions keep no state between calls. The digest class does: its
 * updates accumulate in one OpenSSL context until the result is taken, which ends its use.
 */
#include "base/id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "base/clock.h"

namespace kiv::base {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks again for the part still unfilled. Any other error hands that remainder to OpenSSL's
    // generator.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No secure randomness means no safe token or id: stop loudly.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + got),
                     static_cast<int>(n - got)) != 1)
        throw std::runtime_error("no secure random source");
      break;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte such as 0xAF held in a signed char would be negative, and so
  // would its index into digits. Here it gives 10 and 15, "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 2) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string NewID() {
  char buf[16];
  // The mask keeps 48 bits, at most 12 hexadecimal digits, so the text and its NUL fit in buf.
  // Zero padding keeps the width fixed, which makes ids sort as text by creation time; within one
  // millisecond the order is random.
  unsigned long long ms = static_cast<unsigned long long>(now_ms()) & 0xffffffffffffULL;
  std::snprintf(buf, sizeof buf, "%012llx", ms);
  return std::string(buf) + hex_encode(random_bytes(4));
}

std::string sha256_hex(std::string_view bytes) {
  // The one-shot SHA256() goes through OpenSSL's provider set-up, which
  // reads its configuration and loads every algorithm's tables (3 MiB held
  // for good, milliseconds at the daemon's start, where the keychain's name
  // is a digest). The plain digest functions need none of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(md, &ctx);
#pragma GCC diagnostic pop
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Owns the OpenSSL context. The constructor below checks for a failed allocation; if it throws,
// ctx_ is already built and still frees whatever was allocated.
struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256: cannot start a digest");
}

// Defined here because unique_ptr needs the complete Ctx to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &n);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

namespace {

// Terminal output passes through here on every stored batch: write into a
// buffer sized once rather than appending character by character.
std::string encode64(std::string_view bytes, const char* tbl, bool pad) {
  size_t n = bytes.size();
  // Five bytes take 8 characters with padding and 7 without: 4 for the full group, then 3 for the
  // two bytes left over.
  size_t len = pad ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
  std::string out(len, '=');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    o[0] = tbl[(v >> 18) & 63];
    o[1] = tbl[(v >> 12) & 63];
    o[2] = tbl[(v >> 6) & 63];
    o[3] = tbl[v & 63];
  }
  // One leftover byte fills two characters and two fill three, the missing low bits being zero.
  // "M" (0x4D) gives 19 and 16, "TQ"; with padding, the '=' that out was filled with stay behind
  // it.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    o[0] = tbl[(v >> 18) & 63];
    o[1] = tbl[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    o[0] = tbl[(v >> 18) & 63];
    o[1] = tbl[(v >> 12) & 63];
    o[2] = tbl[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Each group of four characters becomes 24 bits, and each '=' drops one byte from the end: "TQ=="
// gives 0x4D0000, of which only 0x4D is kept. Empty text succeeds with empty output. On failure
// out may hold the groups decoded so far.
bool base64_decode(std::string_view text, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != text.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        // A character after '=' within the group is refused, as in "TQ=A".
        if (pad) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 255);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return true;
}

bool secret_equal(std::string_view a, std::string_view b) {
  // Compare digests so the time taken does not reveal the length either.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // Both digests have the same size whatever the inputs' lengths, so one fixed-size comparison
  // serves, and CRYPTO_memcmp does not stop at the first differing byte.
  return CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

}  // namespace kiv::base
