// How failures reach clients: one error body, one closed set of codes, and
// one ordered table from the modules' sentinels to HTTP statuses.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "base/error.h"

namespace kiv::api {

// The words of ErrorCode.
namespace code {
inline constexpr std::string_view NotFound = "not_found";
inline constexpr std::string_view BadRequest = "bad_request";
inline constexpr std::string_view Conflict = "conflict";
inline constexpr std::string_view TooLarge = "too_large";
inline constexpr std::string_view Binary = "binary";
inline constexpr std::string_view NotAGitRepo = "not_a_git_repo";
inline constexpr std::string_view StaleFence = "stale_fence";
inline constexpr std::string_view NotConnected = "not_connected";
inline constexpr std::string_view Upstream = "upstream";
inline constexpr std::string_view KeyringUnavailable = "keyring_unavailable";
inline constexpr std::string_view Internal = "internal";
inline constexpr std::string_view Unauthorized = "unauthorized";
inline constexpr std::string_view Forbidden = "forbidden";
}  // namespace code

struct ErrorStatus {
  int status;
  std::string_view code;
};

// The first row of the table whose sentinel the error carries (at any depth
// of wrapping); 500 "internal" when none does.
ErrorStatus err_code(const base::Error& err);

// {"error":{"code":…,"message":…}}
std::string error_body(std::string_view code, std::string_view message);

Response write_err(int status, std::string_view code, std::string_view message);
// The error's status and code from err_code, its full text as the message;
// a 500 is logged as "internal error: <text>".
Response write_api_err(const base::Error& err);

}  // namespace kiv::api
