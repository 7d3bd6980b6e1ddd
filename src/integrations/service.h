// The integrations service: one object through which the daemon reaches
// every outside service. It owns the state file, the OAuth sign-ins waiting
// for their browser callback and the cached access tokens; secrets live in
// the secret store.
//
// Locks, in the order they are taken (never another order):
//   1. syncMu_   a whole publish pass or restore;
//   2. tokMu_    a whole Drive or Linear token lookup including its refresh
//                request (concurrent callers refresh once), and calMu_ the
//                same for calendar tokens;
//   3. mu_       st_, pending_ and the token caches; held only to read or
//                change them and to write the state file, never during an
//                outside request or a call into the vault.
// syncMu_ comes before the vault's own lock (taken inside its operations).
// Every public field is set before Start and only read afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "integrations/calendar.h"
#include "integrations/errors.h"
#include "integrations/publish.h"
#include "integrations/linear.h"
#include "integrations/secrets.h"
#include "integrations/state.h"
#include "integrations/text.h"
#include "integrations/transport.h"

namespace kiv::session {
class Manager;
struct Info;
struct Issue;
}  // namespace kiv::session
namespace kiv::vault {
class Vault;
struct Note;
}  // namespace kiv::vault

namespace kiv::integrations {

// The connection state of one integration. `connected` and `user` are
// always written; the rest only when set.
struct Status {
  bool connected = false;
  std::string user;
  std::string reason;
  std::string export_folder;
  bool one_click = false;
};
void to_json(base::ordered_json& j, const Status& s);

// A Drive file as search and reading answer it; every key always written.
struct DriveFile {
  std::string id;
  std::string name;
  std::string mime;
  std::string url;
  int64_t modified_at = 0;
};
void to_json(base::ordered_json& j, const DriveFile& f);

struct DriveText {
  DriveFile file;
  std::string content;
};

// Callback query values: every value of each key, in order.
using Query = std::map<std::string, std::vector<std::string>>;

// A sign-in waiting for its browser callback (memory only).
struct pendingAuth {
  std::string kind;  // "drive", "calendar" or "linear"
  std::string state;
  std::string verifier;
  std::string clientID;
  std::string clientSecret;
  std::string redirect;
  std::string provider;  // calendars: "google" or "microsoft"
  int64_t expires = 0;   // Unix ms
};

// A token endpoint's reply.
struct tokenReply {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string error;
  std::string error_description;
};

struct GoogleClientPair {
  std::string id;
  std::string secret;
};

// Reply caps of the callers of send.
inline constexpr size_t kAPILimit = 4194304;
inline constexpr size_t kDocLimit = 10485760;
inline constexpr size_t kFileLimit = 52428800;

// Endpoint defaults of the build.
inline constexpr const char* kDefaultGoogleAPI = "https://www.googleapis.com";
inline constexpr const char* kDefaultGoogleAuth = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kDefaultGoogleToken = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDefaultGoogleRevoke = "https://oauth2.googleapis.com/revoke";

class Service {
 public:
  // Reads integrations.json from the data directory: absent is an empty
  // state; unreadable or undecodable is the reading or decoding error itself.
  static base::Result<std::unique_ptr<Service>> New(const std::string& data_dir, Secrets& secrets,
                                                    vault::Vault& vault, session::Manager* mgr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Secrets& secrets;
  vault::Vault& vault;
  session::Manager* Mgr;
  // Environment of gh runs; empty: the daemon's own. EnvLater, when set,
  // stands for it while the login shell's environment is being captured.
  std::vector<std::string> Env;
  std::shared_future<std::vector<std::string>> EnvLater;
  // Total time per outside request; the long one for bodies over 1 MiB or
  // replies allowed over 4 MiB.
  std::chrono::milliseconds HTTPTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds LongHTTPTimeout{std::chrono::seconds(600)};
  std::string LinearURL = "https://api.linear.app/graphql";
  std::string LinearFiles = "https://uploads.linear.app/";
  std::string LinearMCPURL = "https://mcp.linear.app";
  std::string GoogleAPI = kDefaultGoogleAPI;
  std::string GoogleAuth = kDefaultGoogleAuth;
  std::string GoogleToken = kDefaultGoogleToken;
  std::string GoogleRevoke = kDefaultGoogleRevoke;
  std::string MicrosoftAuth = "https://login.microsoftonline.com/common/oauth2/v2.0";
  std::string MicrosoftAPI = "https://graph.microsoft.com/v1.0";
  // http:// + listen address + /v1/drive/callback; set by the start-up.
  std::string Redirect;
  std::chrono::milliseconds PRInterval{std::chrono::seconds(60)};
  std::chrono::milliseconds SyncInterval{std::chrono::seconds(30)};
  // How long one gh run may take before its process group is killed.
  std::chrono::milliseconds GhTimeout{std::chrono::seconds(30)};
  // GitHub's status costs a gh process and a call to GitHub, too slow for a
  // status that clients poll: an answer younger than GitHubStatusFresh is
  // given again as it is; one younger than GitHubStatusKeep is given while a
  // run in the background refreshes it. Older, or none yet: gh runs.
  std::chrono::milliseconds GitHubStatusFresh{std::chrono::seconds(10)};
  std::chrono::milliseconds GitHubStatusKeep{std::chrono::minutes(5)};
  // Unix milliseconds now; tests replace it.
  std::function<int64_t()> Now;
  // Where the state and google-oauth.json live.
  const std::string DataDir;

  // base + /o/oauth2/v2/auth, /token, /revoke; Google's own with "".
  void SetGoogleOAuth(std::string_view base);
  // Starts the background tasks; Stop ends and joins them (a second Stop,
  // or one without Start, returns at once).
  void Start();
  void Stop();

  // --- Google Drive ---
  base::Result<std::string> ConnectDrive(std::string_view client_id, std::string_view client_secret);
  base::Status DriveCallback(const Query& q);
  Status DriveStatus();
  base::Status DisconnectDrive();
  base::Result<std::vector<DriveFile>> DriveSearch(std::string_view text);
  base::Result<DriveText> DriveRead(std::string_view id);
  base::Result<vault::Note> DriveImport(std::string_view id, std::string_view path);

  // --- publishing as Google Docs and backup (publish.cpp, backup.cpp) ---
  // Adds or removes marks ("" is the whole vault); the status afterwards.
  base::Result<std::vector<PublishItem>> Mark(const std::vector<std::string>& paths, bool add);
  // A row per covered note, by path.
  base::Result<std::vector<PublishItem>> PublishStatus();
  // Whether the whole vault is marked.
  bool PublishAll();
  // One publish-and-backup pass.
  void SyncOnce();
  // Brings back what the vault lacks from the backup folder; counts is
  // filled as far as the restore got, also beside an error.
  base::Status Restore(Restored& counts);

  // Publishing internals.
  struct cleaned {
    std::string path;  // empty when the entry names nothing
    base::Status err;
  };
  cleaned cleanMark(std::string_view path);
  // Path to etag of every covered note; "" for a marked note not in the vault.
  base::Result<std::map<std::string, std::string>> covered(const std::vector<std::string>& marks);
  struct uploaded {
    std::string id, url;
  };
  // POST a new Drive file (id empty) or PATCH one, as a multipart upload.
  base::Result<uploaded> upload(std::string_view id, const base::json& meta, std::string_view mime,
                                std::string_view content);
  // A folder by POST to files; its id.
  base::Result<std::string> makeFolder(const base::json& meta);
  // The Drive account's generation: raised whenever a sign-in forgets the
  // former account's folders, Docs and backups. A pass or restore drops
  // its write-backs once it changed.
  uint64_t driveGeneration();
  // The export folder; stored only while gen is current.
  base::Result<std::string> folder(uint64_t gen);
  base::Status backup(uint64_t gen, const std::string& doc_id, const vault::Note& note);
  base::Status backupFile(uint64_t gen, const std::string& name, const std::string& etag,
                          const std::string& doc, std::string_view mime, std::string_view content);
  base::Result<std::string> findFolder(std::string_view name, std::string_view parent);
  base::Result<std::string> backupFolder(uint64_t gen, bool create);

  // --- calendars ---
  CalStatus CalendarStatus();
  base::Result<std::string> ConnectCalendar(std::string_view provider);
  base::Status CalendarCallback(const Query& q);
  // An unknown id is no error and changes nothing.
  base::Status DisconnectCalendar(std::string_view id);
  // Every account at once; an account that fails is one entry of errors.
  base::Result<CalListing> CalendarEvents(int64_t from, int64_t to);
  base::Result<CalEvent> CreateCalendarEvent(const NewCalEvent& e);

  // Calendar internals.
  std::string calRedirect(std::string_view provider) const;
  base::Result<tokenReply> calTokenReq(std::string_view provider, Values form);
  base::Result<std::string> calEmail(std::string_view provider, const std::string& token);
  // Up to three pieces of 1800 bytes; each piece is replaced in place, and
  // pieces the token no longer needs are deleted only after every write
  // succeeded. An empty token deletes all three.
  base::Status setCalToken(const std::string& id, std::string_view token);
  base::Result<std::string> calToken(const std::string& id);
  base::Result<std::string> calAccessToken(const CalAccount& a, bool force);
  // One authorised calendar request; *status gets the HTTP status (0 when
  // none came).
  base::Status calSend(const std::string& method, const std::string& token, const std::string& url,
                       std::string_view label, const base::ordered_json* body, base::json& out, int* status);
  base::Status calFetch(const CalAccount& a, const std::string& method, const std::string& url,
                        std::string_view label, const base::ordered_json* body, base::json& out);

  // --- shared by the integrations (public for their tests) ---
  // One outside request; its reply read up to limit bytes. Does not judge
  // the status.
  base::Result<OutReply> send(const OutRequest& req, size_t limit);
  // The time limit send gives a request of that body size and reply limit.
  std::chrono::milliseconds timeoutFor(size_t body_bytes, size_t limit) const;
  // Writes st_ to the state file; needs mu_.
  base::Status saveLocked();
  // Changes the state under mu_ and saves it; the save's error is returned
  // and the change stays in memory for the next save.
  base::Status changeState(const std::function<void(State&)>& change);
  // Folder (0700, with parents) and file (0600, replaced atomically).
  static base::Status writePrivate(const std::string& path, std::string_view data);

  // OAuth: registers the attempt (its state, verifier and expiry are set
  // here) and returns the PKCE challenge.
  std::string startAuth(pendingAuth& a);
  base::Result<pendingAuth> takeAuth(std::string_view kind, const Query& q);
  GoogleClientPair GoogleClient();
  base::Result<tokenReply> tokenRequest(const std::string& endpoint, std::string_view provider,
                                        const Values& form);

  // Drive internals.
  struct googleSecret {
    std::string client_id, client_secret, refresh_token;
  };
  base::Result<googleSecret> readGoogleSecret();
  base::Result<std::string> accessToken(bool fresh);
  base::Result<std::string> drive(const std::string& method, const std::string& url,
                                  std::string_view content_type, size_t limit, std::string_view body);
  base::Result<DriveFile> driveFile(std::string_view id);

  // --- Linear ---
  base::Result<Status> ConnectLinear(std::string_view api_key);
  base::Status DisconnectLinear();
  // From the secret store alone; no request.
  Status LinearStatus();
  base::Result<std::vector<integrations::LinearIssue>> LinearIssues();
  base::Result<LinearDetail> LinearIssue(std::string_view id);
  base::Result<std::string> LinearDescription(std::string_view id);
  base::Status LinearLink(std::string_view id, std::string_view url, std::string_view title);
  // A file of Linear's upload host with the user's credential: at most limit
  // bytes of its body. `want` sees the Content-Type first; false ends the
  // fetch there with an empty body.
  base::Result<LinearFileReply> LinearFile(std::string_view url, size_t limit,
                                           const std::function<bool(std::string_view)>& want = {});
  base::Result<std::string> ConnectLinearOAuth();
  base::Status LinearCallback(const Query& q);

  // Linear internals.
  // One GraphQL request; `data` gets the reply's "data" member.
  base::Status linear(const std::string& auth, std::string_view query, const base::json* vars, base::json& data);
  base::Status setJSON(std::string_view name, const base::json& record);
  base::Result<base::json> getJSON(std::string_view name);
  // The Linear redirect and the MCP resource, derived from the settings.
  std::string linearRedirect() const;
  std::string linearResource() const;
  base::Result<std::string> linearRegister();
  void setLinearAccess(const tokenReply& t);
  // The cached access token, else one refreshed with the stored grant; a
  // caller that has just read the grant passes it, so that no request reads
  // the same secret twice.
  base::Result<std::string> linearToken(const base::json* grant = nullptr);
  struct linearCred {
    std::string auth;  // the Authorization value
    bool mcp = false;  // through the MCP server only
  };
  base::Result<linearCred> linearAuth();
  base::Status revokeLinear();
  // One MCP exchange (initialize, initialized, then the call): the call's
  // raw result.
  base::Result<std::string> mcp(const std::string& auth, std::string_view method, const base::json& params);
  base::Result<base::json> linearTool(const std::string& auth, std::string_view tool, const base::json& args);

  // --- GitHub through gh ---
  // Standard output of one gh run in dir ("" the daemon's own folder).
  base::Result<std::string> gh(const std::string& dir, const std::vector<std::string>& args);
  Status GitHubStatus();
  base::Result<std::vector<PR>> PRs();
  struct Calendar {
    std::vector<Day> days;
    int since = 0;  // the year the account was made
  };
  // year 0: GitHub's default span.
  base::Result<Calendar> Contributions(int year);
  base::Result<std::optional<PR>> prForBranch(const std::string& dir, const std::string& branch);
  base::Status linkPR(const session::Info& info);
  // One pass of the pull-request watcher; errs remembers the last error
  // text logged per session.
  void watchPass(std::map<std::string, std::string>& errs);
  void watchPRs();
  // The task of a session started from an issue without one.
  std::string IssueTask(const session::Issue& issue);

  // A copy of the state, for tests and the status routes.
  State state();
  size_t pendingCount();

 private:
  Service(std::string data_dir, Secrets& secrets, vault::Vault& vault, session::Manager* mgr);
  // One Drive request with a given token: the reply, or the failure of send.
  base::Result<OutReply> driveOnce(const std::string& token, const std::string& method,
                                   const std::string& url, std::string_view content_type, size_t limit,
                                   std::string_view body);

  const std::string statePath_;

  std::mutex syncMu_;
  std::mutex tokMu_;
  std::mutex calMu_;
  std::mutex mu_;
  State st_;                                        // guarded by mu_
  std::map<std::string, pendingAuth> pending_;      // guarded by mu_
  std::string access_;                              // guarded by mu_
  int64_t accessExp_ = 0;                           // guarded by mu_
  struct calTok {
    std::string tok;
    int64_t exp = 0;
  };
  std::map<std::string, calTok> calAccess_;         // guarded by mu_
  uint64_t driveGen_ = 0;                           // guarded by mu_

  void syncLoop();
  // Wakes the publish loop; a wake-up already queued absorbs this one.
  void kick();
  bool kicked_ = false;  // guarded by stopMu_
  std::string linAccess_;                           // guarded by mu_
  int64_t linExp_ = 0;                              // guarded by mu_, Unix ms

  // Background tasks.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::vector<std::thread> tasks_;
  std::thread ghRefresh_;  // guarded by stopMu_; the GitHub status's refresh

  // The last GitHub status (lock order: stopMu_ before ghMu_).
  Status askGitHub();
  Status statusOf(const base::Result<std::string>& login);
  void rememberGitHub(const Status& s, bool refreshed);
  std::mutex ghMu_;
  std::optional<Status> ghStatus_;               // guarded by ghMu_
  std::chrono::steady_clock::time_point ghAt_;   // guarded by ghMu_
  bool ghRefreshing_ = false;                    // guarded by ghMu_
};

// A random text of n bytes in the URL-safe base64 alphabet, unpadded.
std::string randURL(size_t n);
// The S256 challenge of a PKCE verifier.
std::string pkce_challenge(std::string_view verifier);
// The first value of a query key; "" when absent.
std::string first_value(const Query& q, const std::string& key);

}  // namespace kiv::integrations
