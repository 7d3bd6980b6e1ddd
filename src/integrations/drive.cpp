// Google Drive: the sign-in and sign-out, the access token, the one
// authorised request routine, the status, search, reading and import.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "integrations/service.h"
#include "integrations/transport.h"
#include "vault/vault.h"

namespace kiv::integrations {
namespace {

// OAuth takes several scopes as one string parted by blanks. The read-only scope covers search and
// reading across the user's whole Drive; drive.file permits writing, but just to files this client
// created or was given.
constexpr const char* kDriveScopes =
    "https://www.googleapis.com/auth/drive.readonly https://www.googleapis.com/auth/drive.file";
constexpr const char* kDriveFolderPage = "https://drive.google.com/drive/folders/";
constexpr const char* kGoogleDoc = "application/vnd.google-apps.document";
// Used by file_of when a modification time is absent or does not parse. It lies far below zero, so
// it cannot be confused with a real time at the 1970 epoch.
constexpr int64_t kYearOneMs = -62135596800000;

// Drive's own export types of its documents, spreadsheets and presentations.
const char* export_type(std::string_view mime) {
  // Google's own types hold no bytes to download and must be exported. A null result tells
  // DriveRead to consider a plain download instead.
  if (mime == kGoogleDoc) return "text/markdown";
  if (mime == "application/vnd.google-apps.spreadsheet") return "text/csv";
  if (mime == "application/vnd.google-apps.presentation") return "text/plain";
  return nullptr;
}

// A client id or secret as it may go into a form: no line breaks, no blanks.
bool valid_client_part(std::string_view s) {
  return !s.empty() && s.size() <= 512 && s.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Tolerant by design: a missing field becomes an empty string instead of an error, so one odd
// entry does not spoil a whole search.
DriveFile file_of(const base::json& v) {
  DriveFile f;
  f.id = base::get_string(v, "id").value_or("");
  f.name = base::get_string(v, "name").value_or("");
  f.mime = base::get_string(v, "mimeType").value_or("");
  f.url = base::get_string(v, "webViewLink").value_or("");
  f.modified_at = base::parse_rfc3339(base::get_string(v, "modifiedTime").value_or("")).value_or(kYearOneMs);
  return f;
}

// The failure of a Drive reply that is not 2xx: 404 is the vault's not-found
// (publishing tests it to recreate documents), everything else upstream.
base::Error drive_error(const OutReply& r) {
  // Stays empty when the body is not JSON or carries no error object; the HTTP status is then
  // still reported.
  std::string message;
  if (auto v = base::parse_first_value(r.body); v && v->is_object())
    if (const base::json* e = base::find_ci(*v, "error"); e && e->is_object())
      message = base::get_string(*e, "message").value_or("");
  std::string detail = fmt::format("Google Drive HTTP {}: {}", r.status, firstLine(message));
  return base::make_error(r.status == 404 ? vault::ErrNotFound : ErrUpstream, detail);
}

}  // namespace

// First half of the sign-in: returns the address at which the user consents and stores no secret.
// DriveCallback completes it with the pending record begun here.
base::Result<std::string> Service::ConnectDrive(std::string_view client_id, std::string_view client_secret) {
  std::string id(client_id), secret(client_secret);
  bool from_build = false;
  // The build's client is used just when both parts are empty. An id without a secret counts as
  // typed by the user and fails the check below.
  if (id.empty() && secret.empty()) {
    auto pair = GoogleClient();
    if (pair.id.empty()) return base::fail(ErrBadRequest, "Google sign-in is not set up in this build of Kiv");
    id = pair.id;
    secret = pair.secret;
    from_build = true;
  }
  // A client found by the daemon may be one without a secret; one the user
  // types must have both.
  if (!valid_client_part(id) || (!valid_client_part(secret) && !(from_build && secret.empty())))
    return base::fail(ErrBadRequest,
                      "client_id and client_secret (of a Google OAuth client of type Desktop app) are required");
  if (Redirect.empty()) return base::fail_plain("daemon has no OAuth redirect configured");
  pendingAuth a;
  a.kind = "drive";
  a.clientID = id;
  a.clientSecret = secret;
  a.redirect = Redirect;
  // Must run before the query is built, which reads a.state afterwards; nothing else here sets it.
  std::string challenge = startAuth(a);
  // Google hands out a refresh token for offline access, and on a repeated sign-in only when
  // consent is asked for again. Without access_type and prompt, DriveCallback would fail for want
  // of one.
  Values q{{"access_type", "offline"},
           {"client_id", id},
           {"code_challenge", challenge},
           {"code_challenge_method", "S256"},
           {"prompt", "consent"},
           {"redirect_uri", Redirect},
           {"response_type", "code"},
           {"scope", kDriveScopes},
           {"state", a.state}};
  return GoogleAuth + "?" + encode_query(q);
}

// Sends a single request and leaves the status to the caller. The token is a parameter so that
// DriveCallback can use one that is not stored yet; other calls go through drive(), which adds the
// refresh.
base::Result<OutReply> Service::driveOnce(const std::string& token, const std::string& method,
                                          const std::string& url, std::string_view content_type, size_t limit,
                                          std::string_view body) {
  OutRequest req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  req.body = std::string(body);
  return send(req, limit);
}

base::Status Service::DriveCallback(const Query& q) {
  auto a = takeAuth("drive", q);
  if (!a) return std::unexpected(a.error());
  // The exchange must repeat the client and redirect of the authorisation request and prove the
  // challenge with its verifier, so these come from the pending record, not from the callback's
  // query.
  Values form{{"code", first_value(q, "code")},
              {"client_id", a->clientID},
              {"redirect_uri", a->redirect},
              {"grant_type", "authorization_code"},
              {"code_verifier", a->verifier}};
  if (!a->clientSecret.empty()) form["client_secret"] = a->clientSecret;
  auto tok = tokenRequest(GoogleToken, "Google", form);
  if (!tok) return std::unexpected(tok.error());
  if (tok->refresh_token.empty()) return base::fail(ErrUpstream, "Google sent no refresh token");

  // The account first: a sign-in that cannot name its account stores
  // nothing, so the former account's documents never sit beside a new
  // account's token.
  auto about = driveOnce(tok->access_token, "GET",
                         GoogleAPI + "/drive/v3/about?fields=user(emailAddress,displayName)", "", kAPILimit, "");
  if (!about) return std::unexpected(about.error());
  if (!ok_status(about->status)) return std::unexpected(drive_error(*about));
  auto v = base::parse_first_value(about->body);
  if (!v || !v->is_object()) return base::fail(ErrUpstream, "Drive about: the reply is not a JSON object");
  std::string email;
  if (const base::json* user = base::find_ci(*v, "user"); user && user->is_object())
    email = base::get_string(*user, "emailAddress").value_or("");

  base::ordered_json sec;
  sec["client_id"] = a->clientID;
  sec["client_secret"] = a->clientSecret;
  sec["refresh_token"] = tok->refresh_token;
  // The secret is stored before the cached token and the state change. If this fails, both still
  // describe the former connection.
  if (auto st = secrets.Set("google", base::dump(sec)); !st) return st;
  sec["refresh_token"] = "";
  (void)secrets.Set("google-client", base::dump(sec));  // only a convenience for the next sign-in

  {
    // Lock order is tokMu_, then mu_, as in accessToken and DisconnectDrive; reversing it in one
    // place could deadlock. The block ends before changeState so that neither lock is held there.
    std::lock_guard tk(tokMu_);
    std::lock_guard lk(mu_);
    access_ = tok->access_token;
    // expires_in is in seconds and the clock in milliseconds: 3600 becomes 3600000 added to now.
    accessExp_ = Now() + tok->expires_in * 1000;
  }
  return changeState([&](State& st) {
    // A changed client matters as much as a changed user, because drive.file access is granted per
    // client. Signing in again with the same pair keeps the folders and document ids.
    if (email != st.drive_user || a->clientID != st.drive_client) {
      st.drive_folder.clear();
      st.backup_folder.clear();
      st.docs.clear();
      st.backup.clear();
      ++driveGen_;  // a pass under way must not store the former account's ids
    }
    st.drive_user = email;
    st.drive_client = a->clientID;
  });
}

// Turns a missing secret into ErrNotConnected, which DisconnectDrive takes as already done. Other
// store failures pass through unchanged, so a broken store is not mistaken for being signed out.
base::Result<Service::googleSecret> Service::readGoogleSecret() {
  auto raw = secrets.Get("google");
  if (!raw) {
    if (base::is(raw.error(), ErrNoSuchSecret)) return base::fail(ErrNotConnected, "Google Drive is not connected");
    return std::unexpected(raw.error());
  }
  auto v = base::parse_json(*raw);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return base::fail_plain("google secret: not a JSON object");
  googleSecret g;
  g.client_id = base::get_string(*v, "client_id").value_or("");
  g.client_secret = base::get_string(*v, "client_secret").value_or("");
  g.refresh_token = base::get_string(*v, "refresh_token").value_or("");
  return g;
}

// tokMu_ is held across the network call, so callers that arrive during a refresh wait and then
// find the new token. mu_ is taken only briefly around the cached fields, so DriveStatus need not
// wait for Google.
base::Result<std::string> Service::accessToken(bool fresh) {
  std::lock_guard tk(tokMu_);
  {
    std::lock_guard lk(mu_);
    // A token with 61 s left is reused; one with exactly 60 s left is refreshed, so that it does
    // not expire during the request.
    if (!access_.empty() && !fresh && accessExp_ - Now() > 60000) return access_;
  }
  auto g = readGoogleSecret();
  if (!g) return std::unexpected(g.error());
  Values form{{"client_id", g->client_id}, {"refresh_token", g->refresh_token}, {"grant_type", "refresh_token"}};
  if (!g->client_secret.empty()) form["client_secret"] = g->client_secret;
  auto tok = tokenRequest(GoogleToken, "Google", form);
  if (!tok) return std::unexpected(tok.error());
  std::lock_guard lk(mu_);
  access_ = tok->access_token;
  accessExp_ = Now() + tok->expires_in * 1000;
  return access_;
}

// Makes at most two attempts and returns the body of a 2xx reply; any other final status becomes
// drive_error.
base::Result<std::string> Service::drive(const std::string& method, const std::string& url,
                                         std::string_view content_type, size_t limit, std::string_view body) {
  for (int attempt = 0;; ++attempt) {
    auto token = accessToken(attempt > 0);
    if (!token) return std::unexpected(token.error());
    auto r = driveOnce(*token, method, url, content_type, limit, body);
    if (!r) return std::unexpected(r.error());
    if (ok_status(r->status)) return std::move(r->body);
    // The token may be refused before its computed expiry, so the first 401 forces a refresh. A
    // second 401 is returned as an error, which keeps the loop finite.
    if (r->status == 401 && attempt == 0) continue;
    return std::unexpected(drive_error(*r));
  }
}

// Makes no Drive request: connected means that a secret is stored, not that Google still accepts
// it.
Status Service::DriveStatus() {
  Status s;
  auto g = readGoogleSecret();
  if (!g) {
    s.reason = Reason(g.error());
    s.one_click = !GoogleClient().id.empty();
    return s;
  }
  std::lock_guard lk(mu_);
  s.connected = true;
  s.user = st_.drive_user;
  if (!st_.drive_folder.empty()) s.export_folder = kDriveFolderPage + st_.drive_folder;
  return s;
}

base::Status Service::DisconnectDrive() {
  auto g = readGoogleSecret();
  if (!g) {
    // Disconnecting twice succeeds.
    if (base::is(g.error(), ErrNotConnected)) return {};
    return std::unexpected(g.error());
  }
  // The token goes in the form body: an address with a token in its query
  // ends up in logs along the way.
  OutRequest req;
  req.method = "POST";
  req.url = GoogleRevoke;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = encode_query({{"token", g->refresh_token}});
  auto r = send(req, kAPILimit);
  if (!r) return std::unexpected(r.error());
  // Google answers 400 for a token that is already expired or revoked, so that counts as done. On
  // any other failure the secret stays stored and the call can be repeated.
  if (r->status != 200 && r->status != 400) return base::failf(ErrUpstream, "Google revoke: HTTP {}", r->status);
  if (auto st = secrets.Delete("google"); !st) return st;
  // The secret is deleted first. Taking tokMu_ then waits out a refresh under way, which could
  // otherwise put its token back after the clearing; a later refresh finds no secret.
  std::lock_guard tk(tokMu_);
  std::lock_guard lk(mu_);
  access_.clear();
  accessExp_ = 0;
  return {};
}

base::Result<std::vector<DriveFile>> Service::DriveSearch(std::string_view text) {
  // One page of at most 50 files; no further page is asked for.
  Values q{{"pageSize", "50"}, {"fields", "files(id,name,mimeType,webViewLink,modifiedTime)"}};
  std::string_view t = base::trim(text);
  if (t.empty()) {
    q["q"] = "trashed = false";
    q["orderBy"] = "modifiedTime desc";
  } else {
    std::string esc;
    for (char c : t) {
      // Backslash and quote would end or alter the quoted term in Drive's query: it's becomes
      // it\'s. A single pass keeps the added backslashes from being escaped again.
      if (c == '\\') esc += "\\\\";
      else if (c == '\'') esc += "\\'";
      else esc += c;
    }
    q["q"] = fmt::format("(name contains '{0}' or fullText contains '{0}') and trashed = false", esc);
  }
  auto body = drive("GET", GoogleAPI + "/drive/v3/files?" + encode_query(q), "", kAPILimit, "");
  if (!body) return std::unexpected(body.error());
  auto v = base::parse_first_value(*body);
  if (!v) return base::failf(ErrUpstream, "Drive files.list: {}", v.error().message());
  const base::json* files = base::find_ci(*v, "files");
  // An absent or null list means no matches; another type is an error.
  if (files && !files->is_null() && !files->is_array())
    return base::fail(ErrUpstream, "Drive files.list: files is not a list");
  std::vector<DriveFile> out;
  if (files && files->is_array())
    for (const auto& f : *files)
      if (f.is_object()) out.push_back(file_of(f));
  return out;
}

base::Result<DriveFile> Service::driveFile(std::string_view id) {
  // DriveRead and DriveImport put the same id unescaped into their own addresses, relying on this
  // check having passed first.
  if (!valid_drive_id(id)) return base::fail(ErrBadRequest, "bad Drive file id");
  auto body = drive("GET",
                    GoogleAPI + "/drive/v3/files/" + std::string(id) + "?" +
                        encode_query({{"fields", "id,name,mimeType,webViewLink,modifiedTime"}}),
                    "", kAPILimit, "");
  if (!body) return std::unexpected(body.error());
  auto v = base::parse_first_value(*body);
  if (!v || !v->is_object()) return base::fail(ErrUpstream, "Drive files.get: the reply is not a JSON object");
  return file_of(*v);
}

base::Result<DriveText> Service::DriveRead(std::string_view id) {
  auto f = driveFile(id);
  if (!f) return std::unexpected(f.error());
  std::string url = GoogleAPI + "/drive/v3/files/" + std::string(id);
  if (const char* to = export_type(f->mime)) {
    url += "/export?mimeType=" + query_escape(to);
  } else if (f->mime.starts_with("text/") || f->mime == "application/json") {
    url += "?alt=media";
  } else {
    return base::failf(ErrBadRequest, "{} is {}, not a document kivd can read as text", f->name, f->mime);
  }
  auto body = drive("GET", url, "", kDocLimit, "");
  if (!body) return std::unexpected(body.error());
  return DriveText{std::move(*f), base::to_valid_utf8(*body)};
}

base::Result<vault::Note> Service::DriveImport(std::string_view id, std::string_view path) {
  auto f = driveFile(id);
  if (!f) return std::unexpected(f.error());
  if (f->mime != kGoogleDoc) return base::failf(ErrBadRequest, "{} is not a Google Doc ({})", f->name, f->mime);
  auto body = drive("GET", GoogleAPI + "/drive/v3/files/" + std::string(id) + "/export?mimeType=text%2Fmarkdown",
                    "", kDocLimit, "");
  if (!body) return std::unexpected(body.error());
  // A JSON string is also a valid double-quoted YAML value, so colons or quotes in the address
  // cannot break the front matter.
  std::string url_json = base::escape_html(base::dump(base::json(f->url)));
  std::string note = fmt::format("---\ndrive_id: {}\ndrive_url: {}\n---\n\n{}", std::string(id), url_json,
                                 base::to_valid_utf8(*body));
  return vault.Save(path, note, "");
}

}  // namespace kiv::integrations
