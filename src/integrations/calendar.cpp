// Calendar accounts (Google and Microsoft): sign-in, removal, refresh tokens
// in up to three secret pieces, cached access tokens and the one authorised
// request; and the events of all accounts, listed together and created.
#include "integrations/calendar.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/id.h"
#include "base/utf8.h"
#include "integrations/service.h"
#include "integrations/transport.h"

#ifndef KIV_MICROSOFT_CLIENT_ID
#define KIV_MICROSOFT_CLIENT_ID ""
#endif

namespace kiv::integrations {
namespace {

// A refresh token is cut into pieces of at most 1800 bytes; three of them hold 5400 bytes, and
// setCalToken refuses a longer token.
constexpr size_t kPiece = 1800;
constexpr int kPieces = 3;
constexpr int64_t kDayMs = 86400000;
constexpr int64_t kMaxSpanMs = 62 * kDayMs;
// The start of year 1, used for a time that cannot be read: such an event stays in the list and
// sorts to its front. It is a whole number of days, so rounding to midnight leaves it as it is.
constexpr int64_t kYearOneMs = -62135596800000;
constexpr size_t kMaxEventText = 8000;

constexpr const char* kGoogleCalScopes =
    "https://www.googleapis.com/auth/calendar.readonly https://www.googleapis.com/auth/calendar.events";
// offline_access makes Microsoft send a refresh token, without which CalendarCallback refuses the
// sign-in; User.Read serves the /me request in calEmail.
constexpr const char* kMicrosoftScopes = "offline_access User.Read Calendars.ReadWrite";
// This list and the next name the same event fields, here inside items(...) for a listing and
// below for a single event. Whatever google_event reads must be in both: a field that was not
// asked for is read as empty, without an error.
constexpr const char* kGoogleFields =
    "items(id,summary,status,htmlLink,hangoutLink,location,eventType,description,start,end,"
    "conferenceData/entryPoints,organizer(email,displayName),attendees(email,displayName,responseStatus))";
constexpr const char* kGoogleEventFields =
    "id,summary,status,htmlLink,hangoutLink,location,eventType,description,start,end,conferenceData/entryPoints,"
    "organizer(email,displayName),attendees(email,displayName,responseStatus)";
// The counterpart for ms_event, used both for listing and for creating.
constexpr const char* kMicrosoftSelect =
    "id,subject,start,end,isAllDay,isCancelled,webLink,location,categories,onlineMeeting,onlineMeetingUrl,body,"
    "organizer,attendees";

// Id "ab12" and piece 0 give "cal-ab12-0". Tokens already stored are found by this form, so
// changing it would cut accounts off from their sign-in.
std::string piece_name(const std::string& id, int n) { return fmt::format("cal-{}-{}", id, n); }

// Lenient reads of outside answers; keys without regard to case.
const base::json& at(const base::json& v, std::string_view key) {
  // A missing key gives a shared null, so nested reads such as at(at(g, "a"), "b") need no checks
  // in between. It is static because a reference to it is returned.
  static const base::json null;
  const base::json* p = base::find_ci(v, key);
  return p ? *p : null;
}
std::string str(const base::json& v, std::string_view key) { return base::get_string(v, key).value_or(""); }

// Google gives all-day events a "date" and timed ones a "dateTime"; the date is tried first and
// stands for midnight UTC.
int64_t google_ms(const base::json& t) {
  std::string date = str(t, "date");
  if (!date.empty()) return base::parse_utc_date(date).value_or(kYearOneMs);
  return base::parse_rfc3339(str(t, "dateTime")).value_or(kYearOneMs);
}

CalEvent google_event(const base::json& g, const std::string& account) {
  CalEvent e;
  e.id = str(g, "id");
  e.account = account;
  e.title = str(g, "summary");
  e.start = google_ms(at(g, "start"));
  e.end = google_ms(at(g, "end"));
  e.all_day = !str(at(g, "start"), "date").empty();
  e.url = str(g, "htmlLink");
  e.meeting = str(g, "hangoutLink");
  // Without a direct link, the first entry point of type "video" is used; phone and other entry
  // points are passed over.
  if (e.meeting.empty()) {
    const base::json& eps = at(at(g, "conferenceData"), "entryPoints");
    if (eps.is_array())
      for (const auto& ep : eps)
        if (str(ep, "entryPointType") == "video") {
          e.meeting = str(ep, "uri");
          break;
        }
  }
  e.location = str(g, "location");
  // Ordinary events are of type "default" and get no tag; another type, such as "focusTime",
  // becomes the event's one tag.
  if (std::string type = str(g, "eventType"); !type.empty() && type != "default") e.tags = {type};
  e.notes = calNotes(plainText(str(g, "description")));
  const base::json& org = at(g, "organizer");
  e.organizer = str(org, "displayName");
  if (e.organizer.empty()) e.organizer = str(org, "email");
  if (const base::json& att = at(g, "attendees"); att.is_array())
    for (const auto& a : att) {
      std::string resp = str(a, "responseStatus");
      // "needsAction" means that the guest has not answered; it becomes empty, as in ms_event, and
      // to_json then leaves the key out.
      e.guests.push_back({str(a, "displayName"), str(a, "email"), resp == "needsAction" ? "" : resp});
    }
  return e;
}

// Brings a Microsoft event into the same form as google_event does. The times carry no zone and
// are read as UTC, which holds because calSend asks for UTC in its Prefer header.
CalEvent ms_event(const base::json& m, const std::string& account) {
  CalEvent e;
  e.id = str(m, "id");
  e.account = account;
  e.title = str(m, "subject");
  e.all_day = base::get_bool(m, "isAllDay").value_or(false);
  e.start = base::parse_utc_plain(str(at(m, "start"), "dateTime")).value_or(kYearOneMs);
  e.end = base::parse_utc_plain(str(at(m, "end"), "dateTime")).value_or(kYearOneMs);
  if (e.all_day) {
    // Rounds down to midnight for times before 1970 too, where % gives a negative remainder: for
    // -1 the inner sum is 86399999 and the result -86400000, while t - t % kDayMs would give 0,
    // the following midnight.
    auto midnight = [](int64_t t) { return t - ((t % kDayMs) + kDayMs) % kDayMs; };
    e.start = midnight(e.start);
    e.end = midnight(e.end);
  }
  e.url = str(m, "webLink");
  e.meeting = str(at(m, "onlineMeeting"), "joinUrl");
  if (e.meeting.empty()) e.meeting = str(m, "onlineMeetingUrl");
  e.location = str(at(m, "location"), "displayName");
  if (const base::json& cats = at(m, "categories"); cats.is_array())
    for (const auto& c : cats)
      if (c.is_string()) e.tags.push_back(c.get<std::string>());
  // Not passed through plainText as Google's description is: calSend has asked for the body as
  // text.
  e.notes = calNotes(str(at(m, "body"), "content"));
  const base::json& org = at(at(m, "organizer"), "emailAddress");
  e.organizer = str(org, "name");
  if (e.organizer.empty()) e.organizer = str(org, "address");
  if (const base::json& att = at(m, "attendees"); att.is_array())
    for (const auto& a : att) {
      const base::json& addr = at(a, "emailAddress");
      std::string r = str(at(a, "status"), "response");
      // Translated into Google's words, so that readers meet one set of answers; other values,
      // such as "none" or "organizer", become empty.
      std::string resp = r == "accepted" ? "accepted" : r == "declined" ? "declined"
                         : r == "tentativelyAccepted" ? "tentative" : "";
      e.guests.push_back({str(addr, "name"), str(addr, "address"), resp});
    }
  return e;
}

}  // namespace

void to_json(base::ordered_json& j, const CalAccount& a) {
  j = base::ordered_json::object();
  j["id"] = a.id;
  j["provider"] = a.provider;
  j["email"] = a.email;
  j["added_at"] = a.added_at;
}

void to_json(base::ordered_json& j, const CalStatus& s) {
  j = base::ordered_json::object();
  // Made an array before the loop, so that no accounts gives [] and not null.
  j["accounts"] = base::ordered_json::array();
  for (const auto& a : s.accounts) j["accounts"].push_back(a);
  j["google"] = s.google;
  j["microsoft"] = s.microsoft;
}

void to_json(base::ordered_json& j, const CalEvent& e) {
  j = base::ordered_json::object();
  j["id"] = e.id;
  j["account"] = e.account;
  j["title"] = e.title;
  j["start"] = e.start;
  j["end"] = e.end;
  // From here on a key is written just when it has something to say; the times above are unix
  // milliseconds and are written even when zero.
  if (e.all_day) j["all_day"] = true;
  if (!e.url.empty()) j["url"] = e.url;
  if (!e.meeting.empty()) j["meeting"] = e.meeting;
  if (!e.location.empty()) j["location"] = e.location;
  if (!e.tags.empty()) j["tags"] = e.tags;
  if (!e.notes.empty()) j["notes"] = e.notes;
  if (!e.organizer.empty()) j["organizer"] = e.organizer;
  if (!e.guests.empty()) {
    auto list = base::ordered_json::array();
    for (const auto& g : e.guests) list.push_back(g);
    j["guests"] = std::move(list);
  }
}

void to_json(base::ordered_json& j, const CalGuest& g) {
  j = base::ordered_json::object();
  if (!g.name.empty()) j["name"] = g.name;
  j["email"] = g.email;
  if (!g.response.empty()) j["response"] = g.response;
}

void to_json(base::ordered_json& j, const CalError& e) {
  j = base::ordered_json::object();
  j["account"] = e.account;
  j["message"] = e.message;
}

// A value in the environment, unless empty, wins over the one built in.
std::string MicrosoftClient() {
  if (const char* v = std::getenv("KIV_MICROSOFT_CLIENT_ID"); v && *v) return v;
  return KIV_MICROSOFT_CLIENT_ID;
}

// --- accounts ---

CalStatus Service::CalendarStatus() {
  CalStatus s;
  // These two tell whether sign-in with the provider can be offered, not whether an account is
  // connected.
  s.google = !GoogleClient().id.empty();
  s.microsoft = !MicrosoftClient().empty();
  std::lock_guard lk(mu_);
  s.accounts = st_.calendars;
  return s;
}

// Derives the calendar's callback from the Drive one by exchanging the path at its end.
// ConnectCalendar keeps the result with the pending sign-in, because the token request must repeat
// exactly the redirect that the sign-in used.
std::string Service::calRedirect(std::string_view provider) const {
  std::string r = Redirect;
  constexpr std::string_view drive = "/v1/drive/callback";
  if (r.ends_with(drive)) r.resize(r.size() - drive.size());
  r += "/v1/calendar/callback";
  if (provider == "microsoft")
    if (size_t at = r.find("//127.0.0.1"); at != std::string::npos) r.replace(at, 11, "//localhost");
  return r;
}

// Builds the address of the provider's sign-in page and sends nothing itself. The flow goes on in
// CalendarCallback, which takes up the pending sign-in that startAuth registers here.
base::Result<std::string> Service::ConnectCalendar(std::string_view provider) {
  if (Redirect.empty()) return base::fail_plain("daemon has no OAuth redirect configured");
  pendingAuth a;
  a.kind = "calendar";
  a.provider = std::string(provider);
  a.redirect = calRedirect(provider);
  Values q{{"response_type", "code"}, {"redirect_uri", a.redirect}, {"code_challenge_method", "S256"}};
  std::string endpoint, name;
  if (provider == "google") {
    a.clientID = GoogleClient().id;
    endpoint = GoogleAuth;
    q["scope"] = kGoogleCalScopes;
    // Google sends a refresh token for offline access alone, and to a returning user just after a
    // new consent; hence both settings.
    q["access_type"] = "offline";
    q["prompt"] = "consent select_account";
    name = "Google";
  } else if (provider == "microsoft") {
    a.clientID = MicrosoftClient();
    endpoint = MicrosoftAuth + "/authorize";
    q["scope"] = kMicrosoftScopes;
    q["prompt"] = "select_account";
    name = "Microsoft";
  } else {
    return base::fail(ErrBadRequest, "provider must be google or microsoft");
  }
  // Checked before startAuth, so that a provider without a client id leaves no pending sign-in
  // behind.
  if (a.clientID.empty()) return base::failf(ErrBadRequest, "{} sign-in is not set up in this build of Kiv", name);
  q["client_id"] = a.clientID;
  // The order matters: redirect, provider and client id must be set before startAuth gets the
  // record, and the state is read from it afterwards.
  q["code_challenge"] = startAuth(a);
  q["state"] = a.state;
  return endpoint + "?" + encode_query(q);
}

// Adds the client's identity to a form, for both the first exchange of a code and later refreshes.
// The form is taken by value, so the caller's stays as it was. Microsoft is sent no secret, Google
// one if it is configured.
base::Result<tokenReply> Service::calTokenReq(std::string_view provider, Values form) {
  if (provider == "microsoft") {
    form["client_id"] = MicrosoftClient();
    return tokenRequest(MicrosoftAuth + "/token", "Microsoft", form);
  }
  auto pair = GoogleClient();
  form["client_id"] = pair.id;
  if (!pair.secret.empty()) form["client_secret"] = pair.secret;
  return tokenRequest(GoogleToken, "Google", form);
}

// Finds the address that tells accounts apart. The account is not stored yet at this point, so it
// calls calSend with the fresh token instead of going through calFetch.
base::Result<std::string> Service::calEmail(std::string_view provider, const std::string& token) {
  base::json out;
  if (provider == "microsoft") {
    if (auto st = calSend("GET", token, MicrosoftAPI + "/me?$select=mail,userPrincipalName", "Microsoft", nullptr,
                          out, nullptr);
        !st)
      return std::unexpected(st.error());
    std::string mail = str(out, "mail");
    // Accounts without a mailbox may have no mail value; the sign-in name then takes its place.
    return mail.empty() ? str(out, "userPrincipalName") : mail;
  }
  if (auto st = calSend("GET", token, GoogleAPI + "/calendar/v3/calendars/primary?fields=id", "Google Calendar",
                        nullptr, out, nullptr);
      !st)
    return std::unexpected(st.error());
  // The id of a Google user's primary calendar is the account's email address.
  return str(out, "id");
}

// Exchanges the code, learns the address, stores the refresh token and then lists the account. The
// requests to the provider come before the locks, so a slow provider does not hold up other
// calendar work.
base::Status Service::CalendarCallback(const Query& q) {
  auto a = takeAuth("calendar", q);
  if (!a) return std::unexpected(a.error());
  auto tok = calTokenReq(a->provider, {{"grant_type", "authorization_code"},
                                        {"code", first_value(q, "code")},
                                        {"redirect_uri", a->redirect},
                                        {"code_verifier", a->verifier}});
  if (!tok) return std::unexpected(tok.error());
  if (tok->refresh_token.empty()) return base::fail(ErrUpstream, "the sign-in sent no refresh token");
  auto email = calEmail(a->provider, tok->access_token);
  if (!email) return std::unexpected(email.error());

  // calMu_ is taken before mu_ here, in DisconnectCalendar and in calAccessToken; the reverse
  // order could deadlock. Held to the end, it keeps a refresh or a removal from coming between the
  // token write and the new list.
  std::lock_guard cal(calMu_);
  int64_t now = Now();
  std::vector<CalAccount> before;
  std::string id;
  {
    std::lock_guard lk(mu_);
    before = st_.calendars;
  }
  // The same address with the same provider, without regard to case, keeps its id: signing in
  // again replaces the token instead of adding a second account.
  for (const auto& acc : before)
    if (acc.provider == a->provider && base::lower(acc.email) == base::lower(*email)) id = acc.id;
  bool is_new = id.empty();
  // 6 random bytes give an id of 12 hex digits.
  if (is_new) id = base::hex_encode(base::random_bytes(6));
  // Stored before the account is listed, so that a failed write adds no account without a sign-in.
  if (auto st = setCalToken(id, tok->refresh_token); !st) return st;

  std::lock_guard lk(mu_);
  std::vector<CalAccount> next;
  for (const auto& acc : before)
    if (acc.id != id) next.push_back(acc);
  next.push_back(CalAccount{id, a->provider, *email, now});
  st_.calendars = next;
  // When the save fails, memory goes back to the former list and a new account's token is deleted.
  // A known account keeps the new token, because its former one has already been overwritten.
  if (auto st = saveLocked(); !st) {
    st_.calendars = before;
    if (is_new) (void)setCalToken(id, "");
    return st;
  }
  // expires_in is in seconds, the clock in milliseconds: 3600 becomes 3600000.
  calAccess_[id] = calTok{tok->access_token, now + tok->expires_in * 1000};
  return {};
}

base::Status Service::DisconnectCalendar(std::string_view id) {
  std::lock_guard cal(calMu_);
  std::lock_guard lk(mu_);
  auto it = std::find_if(st_.calendars.begin(), st_.calendars.end(), [&](const CalAccount& a) { return a.id == id; });
  // An unknown id counts as success, so removing an account twice does no harm.
  if (it == st_.calendars.end()) return {};
  // The token goes first: if that fails, the account is still listed and the removal can be tried
  // again.
  if (auto st = setCalToken(it->id, ""); !st) return st;
  st_.calendars.erase(it);
  calAccess_.erase(std::string(id));
  return saveLocked();
}

// An empty token writes nothing and deletes the three pieces, which is how an account's sign-in is
// removed. A token of 2000 bytes is written as 1800 and 200 bytes, and piece 2 is deleted. Callers
// hold calMu_, so calToken in calAccessToken cannot read a half-written token.
base::Status Service::setCalToken(const std::string& id, std::string_view token) {
  if (token.size() > kPiece * kPieces)
    return base::fail_plain(fmt::format("refresh token of {} bytes is too long to store", token.size()));
  // Writes first, each replacing its piece in one call, so that a failure
  // part-way leaves the former token's first piece or the new one, never
  // nothing; only then the pieces the token no longer needs.
  int used = 0;
  for (int n = 0; n < kPieces; ++n) {
    // The start is capped at the token's size, since substr throws beyond it: with 100 bytes,
    // piece 1 starts at 100 and is empty, which ends the loop.
    std::string_view piece = token.substr(std::min(token.size(), n * kPiece), kPiece);
    if (piece.empty()) break;
    if (auto st = secrets.Set(piece_name(id, n), piece); !st) return st;
    used = n + 1;
  }
  for (int n = used; n < kPieces; ++n)
    if (auto st = secrets.Delete(piece_name(id, n)); !st) return st;
  return {};
}

base::Result<std::string> Service::calToken(const std::string& id) {
  std::string tok;
  bool any = false;
  for (int n = 0; n < kPieces; ++n) {
    auto piece = secrets.Get(piece_name(id, n));
    if (!piece) {
      // The first missing piece marks the token's end; another error of the store is returned, so
      // that a part of the token is not taken for the whole.
      if (base::is(piece.error(), ErrNoSuchSecret)) break;
      return std::unexpected(piece.error());
    }
    any = true;
    tok += *piece;
  }
  if (!any) return base::fail(ErrNotConnected, "this calendar account has no sign-in; connect it again");
  return tok;
}

// Returns the cached access token or fetches a new one; force skips the cache, for a token that
// the provider has refused. calMu_ stays held during the request, so that a second unforced call
// for the account waits and then finds the new token instead of refreshing again.
base::Result<std::string> Service::calAccessToken(const CalAccount& a, bool force) {
  std::lock_guard cal(calMu_);
  {
    std::lock_guard lk(mu_);
    auto it = calAccess_.find(a.id);
    // A token needs more than 60 seconds left, so that it does not run out during the request it
    // is meant for.
    if (it != calAccess_.end() && !it->second.tok.empty() && !force && it->second.exp - Now() > 60000)
      return it->second.tok;
  }
  auto refresh = calToken(a.id);
  if (!refresh) return std::unexpected(refresh.error());
  auto tok = calTokenReq(a.provider, {{"grant_type", "refresh_token"}, {"refresh_token", *refresh}});
  if (!tok) return std::unexpected(tok.error());
  // A provider may replace the refresh token with each use. The new one is stored before the
  // access token is handed out, and a failed write is reported, since the former token may no
  // longer work.
  if (!tok->refresh_token.empty() && tok->refresh_token != *refresh)
    if (auto st = setCalToken(a.id, tok->refresh_token); !st) return std::unexpected(st.error());
  std::lock_guard lk(mu_);
  calAccess_[a.id] = calTok{tok->access_token, Now() + tok->expires_in * 1000};
  return tok->access_token;
}

// Sends one request and does not retry. status is set as soon as there is a reply, whatever its
// code, and keeps its former value when none came; out changes on success alone.
base::Status Service::calSend(const std::string& method, const std::string& token, const std::string& url,
                              std::string_view label, const base::ordered_json* body, base::json& out,
                              int* status) {
  OutRequest req;
  req.method = method;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) {
    req.body = base::dump(*body) + "\n";
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Sent to both providers, but meant for Outlook: ms_event depends on times in UTC and bodies in
  // plain text.
  req.headers.emplace_back("Prefer", "outlook.timezone=\"UTC\", outlook.body-content-type=\"text\"");
  auto r = send(req, kAPILimit);
  if (!r) return std::unexpected(r.error());
  if (status) *status = r->status;
  if (ok_status(r->status)) {
    auto v = base::parse_first_value(r->body);
    if (!v) return base::failf(ErrUpstream, "{}: {}", label, v.error().message());
    out = std::move(*v);
    return {};
  }
  std::string message;
  if (auto v = base::parse_first_value(r->body); v && v->is_object())
    message = str(at(*v, "error"), "message");
  // CreateCalendarEvent searches this text for " HTTP 403", so the two must be changed together.
  return base::failf(ErrUpstream, "{} HTTP {}: {}", label, r->status, firstLine(message));
}

// Sends with the cached token and, after a 401, once more with a newly fetched one. A 401 means
// that the request was refused, so repeating a POST does not create the event twice.
base::Status Service::calFetch(const CalAccount& a, const std::string& method, const std::string& url,
                               std::string_view label, const base::ordered_json* body, base::json& out) {
  auto token = calAccessToken(a, false);
  if (!token) return std::unexpected(token.error());
  // Stays 0 when no reply came, and the error of calSend is then returned without a second try.
  int status = 0;
  auto st = calSend(method, *token, url, label, body, out, &status);
  if (status != 401) return st;
  token = calAccessToken(a, true);
  if (!token) return std::unexpected(token.error());
  return calSend(method, *token, url, label, body, out, &status);
}

// --- events ---

base::Result<CalListing> Service::CalendarEvents(int64_t from, int64_t to) {
  // Written to avoid overflow at the ends of the range.
  if (!(to > from) || (from < 0 && to > INT64_MAX + from) || to - from > kMaxSpanMs)
    return base::fail(ErrBadRequest, "from and to (unix ms) must span between 1 ms and 62 days");
  // Works on a copy, because the threads take mu_ themselves through calAccessToken.
  std::vector<CalAccount> accounts;
  {
    std::lock_guard lk(mu_);
    accounts = st_.calendars;
  }
  CalListing out;
  std::mutex listMu;
  std::vector<std::thread> tasks;
  tasks.reserve(accounts.size());
  for (const auto& acc : accounts) {
    tasks.emplace_back([&, acc] {
      base::json answer;
      base::Status st;
      const char* list_key;
      if (acc.provider == "microsoft") {
        Values q{{"$orderby", "start/dateTime"},
                 {"$select", kMicrosoftSelect},
                 {"$top", "500"},
                 {"endDateTime", base::utc_zoned(to)},
                 {"startDateTime", base::utc_zoned(from)}};
        st = calFetch(acc, "GET", MicrosoftAPI + "/me/calendarView?" + encode_query(q), "Microsoft Calendar",
                      nullptr, answer);
        list_key = "value";
      } else {
        // singleEvents turns a repeating event into its separate occurrences; Google also requires
        // it for ordering by start time.
        Values q{{"fields", kGoogleFields}, {"maxResults", "2500"}, {"orderBy", "startTime"},
                 {"singleEvents", "true"}, {"timeMax", base::utc_zoned(to)}, {"timeMin", base::utc_zoned(from)}};
        st = calFetch(acc, "GET", GoogleAPI + "/calendar/v3/calendars/primary/events?" + encode_query(q),
                      "Google Calendar", nullptr, answer);
        list_key = "items";
      }
      std::vector<CalEvent> events;
      if (st) {
        if (const base::json& items = at(answer, list_key); items.is_array())
          for (const auto& item : items) {
            if (!item.is_object()) continue;
            if (acc.provider == "microsoft") {
              if (base::get_bool(item, "isCancelled").value_or(false)) continue;
              events.push_back(ms_event(item, acc.id));
            } else {
              if (str(item, "status") == "cancelled") continue;
              events.push_back(google_event(item, acc.id));
            }
          }
      }
      // Taken after the request and the parsing, so that the threads wait for each other just
      // while they add their results.
      std::lock_guard lk(listMu);
      if (!st) {
        // One account's failure becomes an entry in errors, and the events of the others are still
        // returned.
        out.errors.push_back({acc.id, Reason(st.error())});
        return;
      }
      for (auto& e : events) out.events.push_back(std::move(e));
    });
  }
  // The threads refer to this function's locals, so they must end before the results are sorted
  // and returned.
  for (auto& t : tasks) t.join();
  // The threads finish in no fixed order; title and account settle equal starts, so that the list
  // does not change from call to call with their timing.
  std::sort(out.events.begin(), out.events.end(), [](const CalEvent& a, const CalEvent& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.title != b.title) return a.title < b.title;
    return a.account < b.account;
  });
  return out;
}

// Checks the event, posts it and reads the answer with the same functions as a listing, so the
// caller gets the event as the provider stored it, with its id.
base::Result<CalEvent> Service::CreateCalendarEvent(const NewCalEvent& e) {
  std::optional<CalAccount> acc;
  {
    std::lock_guard lk(mu_);
    for (const auto& a : st_.calendars)
      if (a.id == e.account) acc = a;
  }
  // The trimmed title is both checked and sent: one of blanks alone counts as missing.
  std::string title(base::trim(e.title));
  if (!acc) return base::fail(ErrBadRequest, "no such calendar account");
  if (title.empty() || title.size() > kMaxEventText || e.location.size() > kMaxEventText ||
      e.notes.size() > kMaxEventText)
    return base::failf(ErrBadRequest, "an event needs a title; title, place and notes take at most {} bytes each",
                       kMaxEventText);
  if (!(e.start < e.end)) return base::fail(ErrBadRequest, "the event must end after it starts");
  // The end is the midnight after the last day: a start of 0 and an end of 86400000 make one day.
  // As the end must be later than the start, one day is also the shortest such event.
  if (e.all_day && (e.start % kDayMs != 0 || e.end % kDayMs != 0))
    return base::fail(ErrBadRequest, "an all-day event starts and ends at midnight UTC");

  base::json answer;
  base::Status st;
  base::ordered_json body;
  if (acc->provider == "microsoft") {
    body["subject"] = title;
    body["isAllDay"] = e.all_day;
    body["start"] = {{"dateTime", base::utc_plain(e.start)}, {"timeZone", "UTC"}};
    body["end"] = {{"dateTime", base::utc_plain(e.end)}, {"timeZone", "UTC"}};
    body["location"] = {{"displayName", e.location}};
    body["body"] = {{"contentType", "text"}, {"content", e.notes}};
    st = calFetch(*acc, "POST", MicrosoftAPI + "/me/events?$select=" + kMicrosoftSelect, "Microsoft Calendar", &body,
                  answer);
  } else {
    // Writes the two forms that google_ms reads: a bare date for all-day events, else a time with
    // its zone.
    auto when = [&](int64_t t) {
      base::ordered_json w;
      if (e.all_day) w["date"] = base::utc_date(t);
      else w["dateTime"] = base::utc_zoned(t);
      return w;
    };
    body["summary"] = title;
    body["location"] = e.location;
    body["description"] = e.notes;
    body["start"] = when(e.start);
    body["end"] = when(e.end);
    st = calFetch(*acc, "POST",
                  GoogleAPI + "/calendar/v3/calendars/primary/events?fields=" + query_escape(kGoogleEventFields),
                  "Google Calendar", &body, answer);
  }
  if (!st) {
    // calFetch does not pass the status on, so it is looked for in the message. A 403 may mean
    // that the account's consent does not cover creating events, which a new sign-in can settle.
    if (st.error().message().find(" HTTP 403") != std::string::npos)
      return std::unexpected(base::Error(
          ErrUpstream, st.error().message() +
                           "; if this account was added before Kiv could create events, remove it and add it "
                           "again under Integrations"));
    return std::unexpected(st.error());
  }
  return acc->provider == "microsoft" ? ms_event(answer, acc->id) : google_event(answer, acc->id);
}

}  // namespace kiv::integrations
