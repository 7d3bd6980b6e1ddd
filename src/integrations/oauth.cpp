// What the OAuth sign-ins share: one-use attempts with PKCE (S256), the
// token endpoint's request and its error texts, and where a Google client
// comes from.
#include <openssl/sha.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/id.h"
#include "base/json.h"
#include "integrations/service.h"

#ifndef KIV_GOOGLE_CLIENT_ID
#define KIV_GOOGLE_CLIENT_ID ""
#endif
#ifndef KIV_GOOGLE_CLIENT_SECRET
#define KIV_GOOGLE_CLIENT_SECRET ""
#endif

namespace kiv::integrations {
namespace {

// In milliseconds, as startAuth adds it to Now(): 600,000, so a sign-in has ten minutes to come
// back.
constexpr int64_t kAuthLifetimeMs = 10 * 60 * 1000;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// An absent key and a key without values both give the empty string, so callers need only test for
// empty.
std::string first_value(const Query& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

std::string randURL(size_t n) { return base::base64url_encode(base::random_bytes(n)); }

// Hashes the verifier's characters as they are sent, not the random bytes behind them, since under
// S256 the provider repeats this hash on the verifier it receives.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// The caller sets kind before the call: the copy filed here under its state is the one takeAuth
// compares. Only the challenge is returned.
std::string Service::startAuth(pendingAuth& a) {
  a.state = randURL(32);
  // 32 random bytes make 43 base64url characters before any padding, the shortest verifier PKCE
  // allows.
  a.verifier = randURL(32);
  int64_t now = Now();
  a.expires = now + kAuthLifetimeMs;
  std::lock_guard lk(mu_);
  std::erase_if(pending_, [now](const auto& kv) { return kv.second.expires < now; });
  pending_[a.state] = a;
  return pkce_challenge(a.verifier);
}

// A match is removed under the same lock that found it, so of two callbacks with one state only
// the first gets the attempt. A wrong kind leaves the attempt in place for its own callback.
base::Result<pendingAuth> Service::takeAuth(std::string_view kind, const Query& q) {
  std::optional<pendingAuth> a;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(first_value(q, "state"));
    if (it != pending_.end() && it->second.kind == kind && Now() < it->second.expires) {
      a = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!a) return base::fail(ErrBadRequest, "unknown or expired OAuth state; start Connect again");
  // Checked after the attempt is taken, so a refusal by the provider also uses it up and the user
  // has to start again.
  if (std::string e = first_value(q, "error"); !e.empty()) return base::fail(ErrBadRequest, firstLine(e));
  if (first_value(q, "code").empty()) return base::fail(ErrBadRequest, "no authorization code");
  return std::move(*a);
}

// Sources in order: environment, file in the data directory, built-in pair, keyring. The first
// usable one wins whole; an id is never combined with a secret from another source. An empty pair
// means no client was found.
GoogleClientPair Service::GoogleClient() {
  if (std::string id = env("KIV_GOOGLE_CLIENT_ID"), secret = env("KIV_GOOGLE_CLIENT_SECRET");
      !id.empty() && !secret.empty())
    return {id, secret};
  if (auto raw = base::read_file(DataDir + "/google-oauth.json")) {
    if (auto v = base::parse_first_value(*raw)) {
      if (const base::json* in = base::find_ci(*v, "installed"); in && in->is_object()) {
        std::string id = base::get_string(*in, "client_id").value_or("");
        // Here the id alone is enough, whereas the environment and the built-in values count only
        // when both are set.
        if (!id.empty()) return {id, base::get_string(*in, "client_secret").value_or("")};
      }
    }
  }
  if (std::string_view id = KIV_GOOGLE_CLIENT_ID, secret = KIV_GOOGLE_CLIENT_SECRET;
      !id.empty() && !secret.empty())
    return {std::string(id), std::string(secret)};
  auto raw = secrets.Get("google-client");
  if (!raw) return {};
  auto v = base::parse_first_value(*raw);
  if (!v || !v->is_object()) return {};
  return {base::get_string(*v, "client_id").value_or(""), base::get_string(*v, "client_secret").value_or("")};
}

base::Result<tokenReply> Service::tokenRequest(const std::string& endpoint, std::string_view provider,
                                               const Values& form) {
  OutRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = encode_query(form);
  auto reply = send(req, kAPILimit);
  if (!reply) return std::unexpected(reply.error());
  tokenReply t;
  // A body that is not a JSON object leaves t's fields empty, and the call then ends in the
  // upstream error with the HTTP status.
  if (auto v = base::parse_first_value(reply->body); v && v->is_object()) {
    t.access_token = base::get_string(*v, "access_token").value_or("");
    t.expires_in = base::get_int(*v, "expires_in").value_or(0);
    t.refresh_token = base::get_string(*v, "refresh_token").value_or("");
    t.error = base::get_string(*v, "error").value_or("");
    t.error_description = base::get_string(*v, "error_description").value_or("");
  }
  // Tested before the status, so a dead grant is reported as not connected, which a new sign-in
  // cures, rather than as an upstream failure.
  if (t.error == "invalid_grant") {
    std::string detail = fmt::format("{} refused the grant ({}); connect again", provider, t.error_description);
    if (provider == "Google") detail += ". Refresh tokens of an OAuth app in Testing status expire after 7 days";
    return base::fail(ErrNotConnected, detail);
  }
  if (reply->status >= 200 && reply->status <= 299 && !t.access_token.empty()) return t;
  return base::failf(ErrUpstream, "{} token endpoint: HTTP {} {} {}", provider, reply->status, t.error,
                     t.error_description);
}

}  // namespace kiv::integrations
