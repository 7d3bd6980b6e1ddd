// Errors are values. A module declares its sentinels once:
//
//   inline constexpr kiv::base::Sentinel ErrNotFound{"not found"};
//
// and fails with `return kiv::base::fail(ErrNotFound, "note x.md");`, whose
// message reads "not found: note x.md". `is(err, ErrNotFound)` tests the
// sentinel through any later wrapping. Sentinels are compared by address, so
// two modules' "not found" are two different values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kiv::base {

struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // An error without a sentinel: only its message says what happened.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Sentinel& s, std::string message) : message_(std::move(message)) {
    chain_.push_back(&s);
  }

  const std::string& message() const { return message_; }
  // The outermost sentinel, or nullptr.
  const Sentinel* sentinel() const { return chain_.empty() ? nullptr : chain_.back(); }
  bool is(const Sentinel& s) const {
    for (auto* p : chain_)
      if (p == &s) return true;
    return false;
  }

  // "context: message", keeping every sentinel.
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }
  // Adds a sentinel of the caller's module while keeping the inner ones
  // testable; the message becomes "sentinel text: inner message".
  Error as(const Sentinel& s) const {
    Error e = *this;
    e.message_ = std::string(s.text) + ": " + message_;
    e.chain_.push_back(&s);
    return e;
  }
  // The errno of the system call that failed, when one did (0 otherwise);
  // kept through wrapping, for callers that must tell causes apart.
  int sys_errno() const { return errno_; }
  Error with_errno(int err) const {
    Error e = *this;
    e.errno_ = err;
    return e;
  }
  // Adds a sentinel without changing the message.
  Error tagged(const Sentinel& s) const {
    Error e = *this;
    e.chain_.push_back(&s);
    return e;
  }

 private:
  std::string message_;
  std::vector<const Sentinel*> chain_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline bool is(const Error& e, const Sentinel& s) { return e.is(s); }

// The sentinel's error with a detail: "text: detail" (just "text" without one).
inline Error make_error(const Sentinel& s, std::string_view detail = {}) {
  if (detail.empty()) return Error(s, std::string(s.text));
  return Error(s, std::string(s.text) + ": " + std::string(detail));
}

inline std::unexpected<Error> fail(const Sentinel& s, std::string_view detail = {}) {
  return std::unexpected(make_error(s, detail));
}

template <class... Args>
std::unexpected<Error> failf(const Sentinel& s, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(make_error(s, fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The sentinel's error whose message is the detail alone, for a sentinel
// that only classifies messages worded in full by the caller.
template <class... Args>
std::unexpected<Error> failf_tagged(const Sentinel& s, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(s, fmt::format(f, std::forward<Args>(args)...)));
}

// An error with no sentinel of its own.
inline std::unexpected<Error> fail_plain(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// "strerror(errno)"-style detail for a failed system call.
std::string errno_text(int err);
// "what: <strerror>" as a plain error.
Error sys_error(std::string_view what, int err);

}  // namespace kiv::base

template <>
struct fmt::formatter<kiv::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kiv::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
