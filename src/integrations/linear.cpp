// Linear: its GraphQL client, the sign-in with a personal API key, the
// status and sign-out, and the issue operations, each over GraphQL or, for
// a sign-in that GraphQL refused, over the MCP server's tools. Ids reach
// GraphQL only as variables.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/curl_lib.h"
#include "base/json.h"
#include "base/utf8.h"
#include "integrations/service.h"
#include "integrations/transport.h"

namespace kiv::integrations {
namespace {

// Serves to test a new API key and to learn the account's name for display.
constexpr const char* kViewerQuery = "query { viewer { name email } }";
// Finished and duplicate issues are filtered out by the server, so they take up none of the 100
// places. One page is read.
constexpr const char* kIssuesQuery =
    "query { viewer { assignedIssues(first: 100, orderBy: updatedAt,\n"
    "  filter: { state: { type: { nin: [\"completed\", \"canceled\", \"duplicate\"] } } }) {\n"
    "  nodes { id identifier title url priority updatedAt state { name } team { key } } } } }";
constexpr const char* kIssueQuery =
    "query($id: String!) { issue(id: $id) { description createdAt dueDate branchName\n"
    "  assignee { name } creator { name } project { name } parent { identifier } labels { nodes { name } }\n"
    "  attachments { nodes { title subtitle url } }\n"
    "  comments(first: 100) { nodes { id body createdAt user { name } parent { id } } } } }";
// For callers that want the text alone, without the comments and attachments that kIssueQuery
// brings.
constexpr const char* kDescriptionQuery = "query($id: String!) { issue(id: $id) { description } }";
constexpr const char* kLinkMutation =
    "mutation($i: AttachmentCreateInput!) { attachmentCreate(input: $i) { success } }";
// Counts redirects, not requests: the first request plus five followed redirects make six at most.
constexpr int kMaxRedirects = 5;

// The name of a named object member (assignee, creator, project, user).
std::string name_of(const base::json* obj, std::string_view key) { return str(member(obj, key), "name"); }
// The items of a list member, or of its "nodes".
const base::json* nodes(const base::json* obj, std::string_view key) {
  // GraphQL wraps lists in an object with a "nodes" member. Anything that is not an array gives
  // null, so callers can simply skip their loop.
  const base::json* n = member(member(obj, key), "nodes");
  return n && n->is_array() ? n : nullptr;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, CurlUrlFree>;

// Returns a copy, because libcurl allocates the text and it must go back through curl_free. An
// absent part and an error both give ""; has_part tells an absent part from an empty one.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, which, &p, flags) != CURLUE_OK) return "";
  std::string out = p;
  curl_free(p);
  return out;
}
// On failure `p` stays null, which curl_free accepts.
bool has_part(CURLU* u, CURLUPart which) {
  char* p = nullptr;
  CURLUcode rc = curl_url_get(u, which, &p, 0);
  curl_free(p);
  return rc == CURLUE_OK;
}
bool has_control(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and ordinary
  // UTF-8 text would count as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The address as the parser writes it back, when it lies on the upload host
// under its path; "" otherwise. `u` may already hold a base address, against
// which a relative one (a redirect's Location) resolves.
std::string upload_address(CURLU* u, std::string_view files, std::string_view text) {
  // Checked on the raw text, before parsing: some URL parsers read a backslash as a slash, and a
  // NUL byte would end the string early at c_str().
  if (text.find('\\') != std::string_view::npos || has_control(text)) return "";
  // Changes `u` even if a later check refuses the address, so after a refusal the handle must not
  // serve as a base again.
  if (curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return "";
  Url f(curl_url());
  if (!f || curl_url_set(f.get(), CURLUPART_URL, std::string(files).c_str(), 0) != CURLUE_OK) return "";
  // Credentials or options written into the address are refused even when the host is the right
  // one.
  if (has_part(u, CURLUPART_USER) || has_part(u, CURLUPART_PASSWORD) || has_part(u, CURLUPART_OPTIONS)) return "";
  // Scheme and host are compared without regard to case. CURLU_DEFAULT_PORT fills in a port that
  // was left out, so an https address with ":443" equals one without it.
  if (base::ascii_lower(part(u, CURLUPART_SCHEME)) != base::ascii_lower(part(f.get(), CURLUPART_SCHEME)) ||
      base::ascii_lower(part(u, CURLUPART_HOST)) != base::ascii_lower(part(f.get(), CURLUPART_HOST)) ||
      part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT) != part(f.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT))
    return "";
  std::string path = part(u, CURLUPART_PATH);
  // libcurl has already resolved "." and ".." segments while parsing, so a path cannot begin under
  // the prefix and then climb out of it.
  if (!path.starts_with(part(f.get(), CURLUPART_PATH))) return "";
  // Encoded control characters or backslashes would reach the host decoded.
  for (CURLUPart p : {CURLUPART_PATH, CURLUPART_QUERY}) {
    // An address without a query is fine; just the parts that exist are decoded.
    if (!has_part(u, p)) continue;
    char* dec = nullptr;
    // The raw check above sees "%0a" or "%5c" as harmless letters and digits; decoding shows the
    // newline or backslash they stand for.
    if (curl_url_get(u, p, &dec, CURLU_URLDECODE) != CURLUE_OK) return "";
    std::string d = dec;
    curl_free(dec);
    if (has_control(d) || d.find('\\') != std::string::npos) return "";
  }
  // The parser's own spelling is returned, not the input, so the address requested is exactly the
  // one that was judged.
  return part(u, CURLUPART_URL);
}

}  // namespace

// Null objects, missing keys and values that are not strings all read as "". With member(), which
// hands null on, whole paths can be read from an answer without a check at each level.
std::string str(const base::json* obj, std::string_view key) {
  return obj ? base::get_string(*obj, key).value_or("") : "";
}
const base::json* member(const base::json* obj, std::string_view key) {
  return obj ? base::find_ci(*obj, key) : nullptr;
}

void to_json(base::ordered_json& j, const LinearIssue& i) {
  j = base::ordered_json::object();
  j["id"] = i.id;
  j["identifier"] = i.identifier;
  j["title"] = i.title;
  j["url"] = i.url;
  j["state"] = i.state;
  j["priority"] = i.priority;
  j["team"] = i.team;
  j["updated_at"] = i.updated_at;
}

// An empty subtitle is left out, while title and url are always present.
void to_json(base::ordered_json& j, const LinearAttachment& a) {
  j = base::ordered_json::object();
  j["title"] = a.title;
  if (!a.subtitle.empty()) j["subtitle"] = a.subtitle;
  j["url"] = a.url;
}

// `parent` appears for replies only.
void to_json(base::ordered_json& j, const LinearComment& c) {
  j = base::ordered_json::object();
  j["id"] = c.id;
  j["author"] = c.author;
  j["body"] = c.body;
  j["created_at"] = c.created_at;
  if (!c.parent.empty()) j["parent"] = c.parent;
}

// Optional fields are left out when empty, and a creation time of 0 counts as unknown. The two
// lists are written even when empty, so a reader can loop over them without a check;
// comments_error tells an empty comment list from one that could not be fetched.
void to_json(base::ordered_json& j, const LinearDetail& d) {
  j = base::ordered_json::object();
  j["description"] = d.description;
  if (!d.assignee.empty()) j["assignee"] = d.assignee;
  if (!d.creator.empty()) j["creator"] = d.creator;
  if (!d.labels.empty()) j["labels"] = d.labels;
  if (!d.project.empty()) j["project"] = d.project;
  if (!d.parent.empty()) j["parent"] = d.parent;
  if (!d.branch.empty()) j["branch"] = d.branch;
  if (!d.due_date.empty()) j["due_date"] = d.due_date;
  if (d.created_at != 0) j["created_at"] = d.created_at;
  j["attachments"] = base::ordered_json::array();
  for (const auto& a : d.attachments) j["attachments"].push_back(a);
  j["comments"] = base::ordered_json::array();
  for (const auto& c : d.comments) j["comments"].push_back(c);
  if (!d.comments_error.empty()) j["comments_error"] = d.comments_error;
}

// Sends one GraphQL request. `auth` is the complete header value: a bare personal key, or "Bearer
// " and a token. `data` is written on success alone. A refused credential gives ErrBadRequest, so
// the user can be told to sign in anew; an error unrelated to the credential gives ErrUpstream.
base::Status Service::linear(const std::string& auth, std::string_view query, const base::json* vars,
                             base::json& data) {
  base::json body = {{"query", std::string(query)}, {"variables", vars ? *vars : base::json(nullptr)}};
  OutRequest req;
  req.method = "POST";
  req.url = LinearURL;
  req.headers = {{"Authorization", auth}, {"Content-Type", "application/json"}};
  req.body = base::dump(body);
  auto r = send(req, kAPILimit);
  if (!r) return std::unexpected(r.error());
  bool bearer = auth.starts_with("Bearer ");
  std::string kind = bearer ? "sign-in" : "API key";
  bool refused = r->status == 401 || r->status == 403;
  auto v = base::parse_first_value(r->body);
  bool readable = v && v->is_object();
  const base::json* errors = readable ? base::find_ci(*v, "errors") : nullptr;
  // Looked at before the HTTP status, because GraphQL can report errors with a 200 reply, and its
  // message says more than a bare status code.
  if (errors && errors->is_array() && !errors->empty()) {
    const base::json& e = (*errors)[0];
    // The message may quote the credential back, so the whole header value and the token without
    // its seven-character "Bearer " prefix are both redacted before the text is shortened.
    std::string msg = firstLine(redact(str(&e, "message"), {auth, bearer ? auth.substr(7) : auth}));
    const base::json* ext = member(&e, "extensions");
    // Type and code are joined so that one search covers both; "AUTHENTICATION_ERROR" in either
    // field marks a credential problem whatever the HTTP status.
    std::string what = base::ascii_lower(str(ext, "type") + str(ext, "code"));
    if (refused || what.find("auth") != std::string::npos)
      return base::failf(ErrBadRequest, "Linear rejected the {}: {}", kind, msg);
    return base::failf(ErrUpstream, "Linear: {}", msg);
  }
  if (refused) return base::failf(ErrBadRequest, "Linear rejected the {} (HTTP {})", kind, r->status);
  // A readable reply without "data" still succeeds, with null; callers then read empty fields
  // through member() and str().
  if (ok_status(r->status) && readable) {
    const base::json* d = base::find_ci(*v, "data");
    data = d ? *d : base::json(nullptr);
    return {};
  }
  return base::failf(ErrUpstream, "Linear replied HTTP {}", r->status);
}

// The key is tried against Linear before anything stored is touched, so a rejected one leaves the
// present sign-in as it was. After that come revoking the old grant, storing the key, deleting the
// OAuth item and updating the state; a failure at any step returns at once.
base::Result<Status> Service::ConnectLinear(std::string_view api_key) {
  std::string key(base::trim(api_key));
  // Trimming removed line breaks at the ends; one inside the key would split the Authorization
  // header.
  if (key.empty() || key.find_first_of("\r\n") != std::string::npos)
    return base::fail(ErrBadRequest, "api_key is required");
  base::json data;
  if (auto st = linear(key, kViewerQuery, nullptr, data); !st) return std::unexpected(st.error());
  const base::json* viewer = member(&data, "viewer");
  // The email address is preferred as the display name, with the plain name as fallback.
  std::string user = str(viewer, "email");
  if (user.empty()) user = str(viewer, "name");
  // A stored OAuth grant is revoked before its local copy goes, so that no
  // live grant is left that nothing could revoke later.
  if (auto st = revokeLinear(); !st) return std::unexpected(st.error());
  if (auto st = secrets.Set("linear", key); !st) return std::unexpected(st.error());
  // The OAuth item has to go, because LinearStatus looks for it first and turns to the API key
  // only when it is missing.
  if (auto st = secrets.Delete("linear-oauth"); !st) return std::unexpected(st.error());
  // Taken after the network and keyring calls, so they do not block other users of the state.
  // saveLocked expects it to be held.
  std::lock_guard lk(mu_);
  st_.linear_user = user;
  st_.linear_mcp = false;
  // Belongs to the sign-in just replaced and must not be used with the new one.
  linAccess_.clear();
  if (auto st = saveLocked(); !st) return std::unexpected(st.error());
  Status out;
  out.connected = true;
  out.user = user;
  return out;
}

// Revoking comes first, while the stored grant still exists to revoke. If a step fails, the later
// ones are skipped and the recorded user remains, so the sign-out can be tried again.
base::Status Service::DisconnectLinear() {
  if (auto st = revokeLinear(); !st) return st;
  if (auto st = secrets.Delete("linear-oauth"); !st) return st;
  if (auto st = secrets.Delete("linear"); !st) return st;
  std::lock_guard lk(mu_);
  st_.linear_user.clear();
  st_.linear_mcp = false;
  linAccess_.clear();
  return saveLocked();
}

// Answers from the keyring and the remembered user name without asking Linear, so a credential
// revoked elsewhere still shows as connected.
Status Service::LinearStatus() {
  auto s = secrets.Get("linear-oauth");
  // Falls back only when the OAuth item is known to be missing. With a locked keyring nothing is
  // known, and that error goes through to the reason.
  if (!s && base::is(s.error(), ErrNoSuchSecret)) s = secrets.Get("linear");
  Status out;
  if (!s) {
    bool missing = base::is(s.error(), ErrNoSuchSecret);
    // The OAuth sign-in registers its own client, so it can always start.
    out.reason = missing ? "Linear is not connected" : Reason(s.error());
    // Offered when both items are truly absent, not when the keyring failed to answer.
    out.one_click = missing;
    return out;
  }
  std::lock_guard lk(mu_);
  out.connected = true;
  out.user = st_.linear_user;
  return out;
}

// The credential decides the route: `mcp` sends the request through the MCP tool, otherwise it
// goes to GraphQL. Both ask for at most 100 issues and return the same type.
base::Result<std::vector<LinearIssue>> Service::LinearIssues() {
  auto cred = linearAuth();
  if (!cred) return std::unexpected(cred.error());
  if (cred->mcp) {
    auto v = linearTool(cred->auth, "list_issues", {{"assignee", "me"}, {"limit", 100}});
    if (!v) return std::unexpected(v.error());
    return mcpIssues(*v);
  }
  base::json data;
  if (auto st = linear(cred->auth, kIssuesQuery, nullptr, data); !st) return std::unexpected(st.error());
  // Needs the namespace: inside the class, plain LinearIssue would find the member function of
  // that name.
  std::vector<integrations::LinearIssue> out;
  if (const base::json* list = nodes(member(&data, "viewer"), "assignedIssues"))
    for (const auto& n : *list) {
      if (!n.is_object()) continue;
      integrations::LinearIssue i;
      i.id = str(&n, "id");
      i.identifier = str(&n, "identifier");
      i.title = str(&n, "title");
      i.url = str(&n, "url");
      // A missing priority reads as 0.
      i.priority = base::get_number(n, "priority").value_or(0);
      i.updated_at = time_ms(member(&n, "updatedAt"));
      i.state = name_of(&n, "state");
      i.team = str(member(&n, "team"), "key");
      out.push_back(std::move(i));
    }
  return out;
}

// Fills one LinearDetail from either of two differently shaped answers, then sorts the comments
// the same way for both. Over MCP the issue and its comments are separate calls; over GraphQL one
// query brings everything, so there a failure fails the whole request and comments_error stays
// empty.
base::Result<LinearDetail> Service::LinearIssue(std::string_view id) {
  auto cred = linearAuth();
  if (!cred) return std::unexpected(cred.error());
  LinearDetail d;
  if (cred->mcp) {
    auto v = linearTool(cred->auth, "get_issue", {{"id", std::string(id)}});
    if (!v) return std::unexpected(v.error());
    // An answer that is no object gives null here, and the lookups below then find no members.
    const base::json* o = v->is_object() ? &*v : nullptr;
    d.description = value_text(member(o, "description"));
    d.assignee = value_text(member(o, "assignee"));
    d.creator = value_text(member(o, "createdBy"));
    d.project = value_text(member(o, "project"));
    d.parent = value_text(member(o, "parentId"));
    d.branch = value_text(member(o, "gitBranchName"));
    d.due_date = value_text(member(o, "dueDate"));
    d.created_at = time_ms(member(o, "createdAt"));
    if (const base::json* l = member(o, "labels"); l && l->is_array())
      for (const auto& e : *l) d.labels.push_back(value_text(&e));
    if (const base::json* l = member(o, "attachments"); l && l->is_array())
      for (const auto& e : *l) {
        // An entry that is no object still adds an attachment, with its members looked up on null.
        const base::json* a = e.is_object() ? &e : nullptr;
        d.attachments.push_back({value_text(member(a, "title")), value_text(member(a, "subtitle")),
                                 value_text(member(a, "url"))});
      }
    // Losing the comments does not lose the issue: the failure is recorded in comments_error and
    // the fields read so far are returned.
    auto c = linearTool(cred->auth, "list_comments", {{"issueId", std::string(id)}});
    if (!c) {
      d.comments_error = Reason(c.error());
    } else if (const base::json* l = c->is_object() ? member(&*c, "comments") : nullptr; l && l->is_array()) {
      for (const auto& e : *l) {
        const base::json* o2 = e.is_object() ? &e : nullptr;
        d.comments.push_back({value_text(member(o2, "id")), value_text(member(o2, "author")),
                              value_text(member(o2, "body")), time_ms(member(o2, "createdAt")),
                              value_text(member(o2, "parentId"))});
      }
    }
  } else {
    base::json vars = {{"id", std::string(id)}};
    base::json data;
    if (auto st = linear(cred->auth, kIssueQuery, &vars, data); !st) return std::unexpected(st.error());
    const base::json* i = member(&data, "issue");
    d.description = str(i, "description");
    d.assignee = name_of(i, "assignee");
    d.creator = name_of(i, "creator");
    d.project = name_of(i, "project");
    // The human-readable identifier, not the internal id.
    d.parent = str(member(i, "parent"), "identifier");
    d.branch = str(i, "branchName");
    d.due_date = str(i, "dueDate");
    d.created_at = time_ms(member(i, "createdAt"));
    if (const base::json* l = nodes(i, "labels"))
      for (const auto& n : *l) d.labels.push_back(str(&n, "name"));
    if (const base::json* l = nodes(i, "attachments"))
      for (const auto& n : *l) d.attachments.push_back({str(&n, "title"), str(&n, "subtitle"), str(&n, "url")});
    if (const base::json* l = nodes(i, "comments"))
      for (const auto& n : *l)
        d.comments.push_back({str(&n, "id"), name_of(&n, "user"), str(&n, "body"),
                              time_ms(member(&n, "createdAt")), str(member(&n, "parent"), "id")});
  }
  // Oldest first, with replies placed by time among the rest; their parent id keeps the thread.
  // The stable sort leaves comments with equal times in the order Linear sent them.
  std::stable_sort(d.comments.begin(), d.comments.end(),
                   [](const LinearComment& a, const LinearComment& b) { return a.created_at < b.created_at; });
  return d;
}

// The light version of LinearIssue that IssueTask uses. An answer without a description gives ""
// and no error, which IssueTask treats as having no text to add.
base::Result<std::string> Service::LinearDescription(std::string_view id) {
  auto cred = linearAuth();
  if (!cred) return std::unexpected(cred.error());
  if (cred->mcp) {
    auto v = linearTool(cred->auth, "get_issue", {{"id", std::string(id)}});
    if (!v) return std::unexpected(v.error());
    return v->is_object() ? str(&*v, "description") : "";
  }
  base::json vars = {{"id", std::string(id)}};
  base::json data;
  if (auto st = linear(cred->auth, kDescriptionQuery, &vars, data); !st) return std::unexpected(st.error());
  return str(member(&data, "issue"), "description");
}

base::Status Service::LinearLink(std::string_view id, std::string_view url, std::string_view title) {
  auto cred = linearAuth();
  if (!cred) return std::unexpected(cred.error());
  // The scheme test is case-sensitive. It comes after the credential lookup, so a missing sign-in
  // is reported before a bad argument.
  if (id.empty() || !url.starts_with("https://"))
    return base::fail(ErrBadRequest, "link needs an issue id and an https url");
  std::string t(title.empty() ? url : title);
  if (cred->mcp) {
    // On this route the link is left as a Markdown comment instead of an attachment: the title
    // "Fix login" gives "Pull request: [Fix login](…)" with the url in the brackets.
    auto v = linearTool(cred->auth, "save_comment",
                        {{"issueId", std::string(id)}, {"body", fmt::format("Pull request: [{}]({})", t, url)}});
    if (!v) return std::unexpected(v.error());
    return {};
  }
  base::json vars = {{"i", {{"issueId", std::string(id)}, {"url", std::string(url)}, {"title", t}}}};
  base::json data;
  if (auto st = linear(cred->auth, kLinkMutation, &vars, data); !st) return st;
  // A reply without errors can still say that nothing was created, so anything but an explicit
  // true counts as failure.
  const base::json* ok = member(member(&data, "attachmentCreate"), "success");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return base::fail(ErrUpstream, "Linear did not attach the link");
  return {};
}

// Downloads a file from Linear's upload host, up to `limit` bytes. `want`, if given, judges the
// content type before any of the body is kept; a refusal is no error but a reply with an empty
// body. A longer file is returned shortened with `cut` set.
base::Result<LinearFileReply> Service::LinearFile(std::string_view url, size_t limit,
                                                  const std::function<bool(std::string_view)>& want) {
  Url u(curl_url());
  if (!u) {
    std::string why = base::curl_unavailable();
    return base::fail_plain(why.empty() ? "cannot parse addresses" : why);
  }
  // The address is judged before any credential is read.
  std::string addr = upload_address(u.get(), LinearFiles, url);
  if (addr.empty()) return base::fail(ErrBadRequest, "not a Linear file URL");
  auto cred = linearAuth();
  if (!cred) return std::unexpected(cred.error());

  // Redirects are followed by hand so that each target passes upload_address before the credential
  // is sent. Every pass has a new reply and head, so nothing from an earlier hop remains.
  for (int hop = 0;; ++hop) {
    OutRequest req;
    req.url = addr;
    req.headers = {{"Authorization", cred->auth}};
    OutHead head;
    LinearFileReply out;
    bool refused = false;
    // Returning false ends the transfer. The code below relies on such a stop not counting as an
    // error, since it goes on to read the status of a redirect whose body was turned away.
    auto st = perform_stream(req, HTTPTimeout, head, [&](const OutHead& h, std::string_view piece) {
      if (h.status != 200) return false;  // only the status and Location count
      // An empty body marks the first piece, so this is where the type is judged and space
      // reserved. A reply with no content never calls `want`.
      if (out.body.empty()) {
        if (want && !want(h.content_type)) {
          refused = true;
          return false;
        }
        // One allocation for a file that announces its length.
        std::string len = h.header("Content-Length");
        // Digits alone, and at most 12 of them, mean stoull can neither throw nor overflow. The
        // limit caps the reservation: with a limit of 1000, an announced 5000 reserves 1000.
        if (!len.empty() && len.size() <= 12 && len.find_first_not_of("0123456789") == std::string::npos)
          out.body.reserve(std::min<size_t>(std::stoull(len), limit));
      }
      // The body never grows past the limit, so this cannot wrap below zero. With a limit of 10
      // and 8 bytes held, a piece of 5 adds 2 and sets `cut`; a piece of exactly 2 fits and leaves
      // it unset.
      size_t room = limit - out.body.size();
      if (piece.size() > room) {
        out.body.append(piece.substr(0, room));
        out.cut = true;
        return false;
      }
      out.body.append(piece);
      return true;
    });
    if (!st) return base::failf(ErrUpstream, "Linear file: {}", Reason(st.error()));
    // Complete, shortened and refused bodies all end here as successes; the caller tells them
    // apart by `cut` and the content type.
    if (head.status == 200) {
      out.content_type = head.content_type;
      if (refused) out.body.clear();
      return out;
    }
    // Other 3xx codes, such as 304, name no new place to fetch from and end as errors.
    bool redirect = head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
                    head.status == 308;
    std::string location = head.header("Location");
    if (!redirect || location.empty() || hop >= kMaxRedirects)
      return base::failf(ErrUpstream, "Linear file: HTTP {}", head.status);
    // The credential goes only where the same check lets the first address go.
    std::string next = upload_address(u.get(), LinearFiles, location);
    if (next.empty()) return base::failf(ErrUpstream, "Linear file: HTTP {}", head.status);
    addr = std::move(next);
  }
}

}  // namespace kiv::integrations
