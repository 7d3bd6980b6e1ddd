// Linear's OAuth sign-in through its MCP server (a public client that
// registers itself), the cached access token and its refresh, the choice
// of credential for each request, and the revocation of a grant.
#include "base/json.h"
#include "integrations/service.h"

namespace kiv::integrations {
namespace {

// Obtains, keeps and hands out the credential for Linear requests. Sign-in starts in
// ConnectLinearOAuth, which returns the address for the user to open, and ends in LinearCallback,
// which trades the code for tokens, tries them and stores the grant. From then on linearAuth picks
// the credential, going through linearToken, which refreshes the access token when it nears its
// end. The refresh token lives in the secret store, the access token only in memory under mu_.
// tokMu_ is taken before mu_, and mu_ isn't held across a network request.
constexpr std::string_view kDriveCallback = "/v1/drive/callback";
constexpr int64_t kHourMs = 3600 * 1000;
// A token is replaced this long before it expires, so one handed out doesn't run out during the
// request it is meant for.
constexpr int64_t kRefreshEarlyMs = 60 * 1000;

}  // namespace

std::string Service::linearRedirect() const {
  std::string_view r = Redirect;
  // The Linear callback sits beside the Drive one on the same base: a Redirect of base plus
  // /v1/drive/callback becomes base plus /v1/linear/callback. A Redirect without that ending is
  // kept whole and the path is added to it.
  if (r.ends_with(kDriveCallback)) r.remove_suffix(kDriveCallback.size());
  return std::string(r) + "/v1/linear/callback";
}

std::string Service::linearResource() const { return LinearMCPURL + "/mcp"; }

base::Status Service::setJSON(std::string_view name, const base::json& record) {
  return secrets.Set(name, base::dump(record));
}

base::Result<base::json> Service::getJSON(std::string_view name) {
  auto raw = secrets.Get(name);
  // The store's error is passed on unwrapped, since callers test it for ErrNoSuchSecret to tell
  // "never saved" from a real failure.
  if (!raw) return std::unexpected(raw.error());
  auto v = base::parse_json(*raw);
  if (!v) return std::unexpected(v.error().wrap(std::string(name)));
  if (!v->is_object()) return base::fail_plain(std::string(name) + ": not a JSON object");
  return *v;
}

base::Result<std::string> Service::linearRegister() {
  std::string redirect = linearRedirect();
  auto stored = getJSON("linear-client");
  if (stored) {
    std::string id = str(&*stored, "client_id");
    // A client id is reused only for the redirect it was registered with. When the daemon's
    // redirect changes, a new client is registered and replaces the record.
    if (!id.empty() && str(&*stored, "redirect") == redirect) return id;
  } else if (!base::is(stored.error(), ErrNoSuchSecret)) {
    return std::unexpected(stored.error());
  }
  base::json body = {{"client_name", "KIV"},
                     {"grant_types", {"authorization_code", "refresh_token"}},
                     {"redirect_uris", {redirect}},
                     {"response_types", {"code"}},
                     {"token_endpoint_auth_method", "none"}};
  OutRequest req;
  req.method = "POST";
  req.url = LinearMCPURL + "/register";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::dump(body);
  auto reply = send(req, kAPILimit);
  if (!reply) return std::unexpected(reply.error());
  std::string id;
  if (auto v = base::parse_first_value(reply->body); v && v->is_object()) id = str(&*v, "client_id");
  // A success status without a client_id is still a failure, because the authorize step can't go
  // on without the id.
  if (reply->status >= 200 && reply->status <= 299 && !id.empty()) {
    if (auto st = setJSON("linear-client", {{"client_id", id}, {"redirect", redirect}}); !st)
      return std::unexpected(st.error());
    return id;
  }
  return base::failf(ErrUpstream, "Linear client registration: HTTP {} {}", reply->status, firstLine(reply->body));
}

base::Result<std::string> Service::ConnectLinearOAuth() {
  if (Redirect.empty()) return base::fail_plain("daemon has no OAuth redirect configured");
  auto id = linearRegister();
  if (!id) return std::unexpected(id.error());
  pendingAuth a;
  a.kind = "linear";
  a.clientID = *id;
  a.redirect = linearRedirect();
  // Must come before the query is built: nothing here sets a.state, which is read from a after
  // this call. The redirect and client id go into a first, as LinearCallback takes them from the
  // pending record.
  std::string challenge = startAuth(a);
  Values q{{"client_id", *id},
           {"code_challenge", challenge},
           {"code_challenge_method", "S256"},
           {"redirect_uri", a.redirect},
           {"resource", linearResource()},
           {"response_type", "code"},
           {"scope", "read write"},
           {"state", a.state}};
  return LinearMCPURL + "/authorize?" + encode_query(q);
}

base::Status Service::LinearCallback(const Query& q) {
  auto a = takeAuth("linear", q);
  if (!a) return std::unexpected(a.error());
  auto tok = tokenRequest(LinearMCPURL + "/token", "Linear",
                          {{"grant_type", "authorization_code"},
                           {"code", first_value(q, "code")},
                           {"redirect_uri", a->redirect},
                           {"client_id", a->clientID},
                           {"code_verifier", a->verifier},
                           {"resource", linearResource()}});
  if (!tok) return std::unexpected(tok.error());

  // GraphQL first; a token it refuses may still serve the MCP server.
  std::string auth = "Bearer " + tok->access_token;
  std::string user;
  bool mcp_only = false;
  base::json data;
  if (auto st = linear(auth, "query { viewer { name email } }", nullptr, data); !st) {
    // Only ErrBadRequest leads to the MCP trial. Any other failure, such as an outage, says
    // nothing about the token and ends the sign-in with nothing stored.
    if (!base::is(st.error(), ErrBadRequest)) return st;
    auto tools = mcp(auth, "tools/list", base::json::object());
    if (!tools) return std::unexpected(tools.error());
    // In this case the user name stays empty, as the tool list is fetched only to prove that the
    // token works.
    mcp_only = true;
  } else if (const base::json* viewer = base::find_ci(data, "viewer"); viewer && viewer->is_object()) {
    user = str(&*viewer, "email");
    if (user.empty()) user = str(&*viewer, "name");
  }

  // Saved only after one of the two trials has passed, so a failed sign-in leaves an earlier grant
  // in place.
  if (auto st = setJSON("linear-oauth", {{"client_id", a->clientID}, {"refresh_token", tok->refresh_token}}); !st)
    return st;
  if (auto st = secrets.Delete("linear"); !st) return st;
  setLinearAccess(*tok);
  return changeState([&](State& s) {
    s.linear_user = user;
    s.linear_mcp = mcp_only;
  });
}

void Service::setLinearAccess(const tokenReply& t) {
  // expires_in is in seconds: 7200 becomes 7,200,000 ms. Zero or less falls back to one hour.
  int64_t life = t.expires_in > 0 ? t.expires_in * 1000 : kHourMs;
  std::lock_guard lk(mu_);
  linAccess_ = t.access_token;
  linExp_ = Now() + life;
}

base::Result<std::string> Service::linearToken(const base::json* grant) {
  // Held through the whole refresh, so callers refresh one at a time, and one that waited can find
  // the new token in the cache. mu_ is taken only briefly below, so other users of it don't wait
  // on the network.
  std::lock_guard tk(tokMu_);
  {
    std::lock_guard lk(mu_);
    // A token with 61 seconds left is returned; one with exactly 60 is refreshed.
    if (!linAccess_.empty() && linExp_ - Now() > kRefreshEarlyMs) return linAccess_;
  }
  // Declared outside the if because grant may point into it until the end of the method.
  base::Result<base::json> stored;
  if (!grant) {
    stored = getJSON("linear-oauth");
    if (!stored) return std::unexpected(stored.error());
    grant = &*stored;
  }
  std::string refresh = str(grant, "refresh_token"), client = str(grant, "client_id");
  if (refresh.empty()) return base::fail(ErrNotConnected, "the Linear sign-in expired; connect again");
  auto tok = tokenRequest(LinearMCPURL + "/token", "Linear",
                          {{"grant_type", "refresh_token"},
                           {"refresh_token", refresh},
                           {"client_id", client},
                           {"resource", linearResource()}});
  if (!tok) return std::unexpected(tok.error());
  // The server may rotate the refresh token. The new one is saved before the access token is
  // cached, and a failed save fails the call. A reply with none keeps the stored one.
  if (!tok->refresh_token.empty() && tok->refresh_token != refresh) {
    if (auto st = setJSON("linear-oauth", {{"client_id", client}, {"refresh_token", tok->refresh_token}}); !st)
      return std::unexpected(st.error());
  }
  setLinearAccess(*tok);
  return tok->access_token;
}

// An OAuth grant wins over a stored key. The key is used only when no grant exists; a grant that
// can't be read or refreshed is reported, not passed over.
base::Result<Service::linearCred> Service::linearAuth() {
  auto grant = getJSON("linear-oauth");
  if (grant) {
    auto tok = linearToken(&*grant);
    if (!tok) return std::unexpected(tok.error());
    // Taken after linearToken returns, since that method locks mu_ itself. The lock guards the
    // read of st_.
    std::lock_guard lk(mu_);
    return linearCred{"Bearer " + *tok, st_.linear_mcp};
  }
  if (!base::is(grant.error(), ErrNoSuchSecret)) return std::unexpected(grant.error());
  auto key = secrets.Get("linear");
  // The key goes out as stored, without "Bearer ", and isn't limited to MCP.
  if (key) return linearCred{*key, false};
  if (!base::is(key.error(), ErrNoSuchSecret)) return std::unexpected(key.error());
  return base::fail(ErrNotConnected, "Linear is not connected");
}

// Having no grant, or one without a refresh token, counts as success, as there is nothing to
// revoke. Only the server is told: the stored grant and the cached access token aren't touched
// here.
base::Status Service::revokeLinear() {
  auto grant = getJSON("linear-oauth");
  if (!grant) {
    if (base::is(grant.error(), ErrNoSuchSecret)) return {};
    return std::unexpected(grant.error());
  }
  std::string refresh = str(&*grant, "refresh_token");
  if (refresh.empty()) return {};
  OutRequest req;
  req.method = "POST";
  req.url = LinearMCPURL + "/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = encode_query(
      {{"client_id", str(&*grant, "client_id")}, {"token", refresh}, {"token_type_hint", "refresh_token"}});
  // Only a failure to reach the server counts: what it answers is its own.
  auto reply = send(req, kAPILimit);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace kiv::integrations
