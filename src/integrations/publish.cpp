// Publishing marked notes as Google Docs: the marks, the status rows, the
// loop and its pass, and the multipart uploads into Drive. A pass touches
// Drive only for notes whose etag, conversion version or backup record
// changed; an unchanged note costs one map comparison.
#include <algorithm>
#include <chrono>
#include <optional>

#include "base/id.h"
#include "base/log.h"
#include "base/utf8.h"
#include "integrations/service.h"
#include "vault/vault.h"

namespace kiv::integrations {
namespace {

// The version of the markdown preparation that made a Doc.
constexpr int kDocVersion = 1;

// Refuses an empty path, a leading slash, and any segment that is empty or begins with a dot. So
// "a/b" passes, while "a//b", "../a" and "a/.x" do not.
bool invalidFolder(std::string_view p) {
  if (p.empty() || p.front() == '/') return true;
  size_t from = 0;
  for (;;) {
    size_t slash = p.find('/', from);
    std::string_view seg = p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (seg.empty() || seg.front() == '.') return true;
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

// The slash test keeps a folder mark from matching a longer name: "work" covers "work/a.md" but
// not "workshop/a.md", whose character at index 4 is 's'. An empty mark covers every path.
bool covers(std::string_view mark, std::string_view path) {
  return mark.empty() || mark == path ||
         (path.size() > mark.size() && path[mark.size()] == '/' && path.starts_with(mark));
}

// The id of the file a Drive reply describes.
base::Result<Service::uploaded> fileOf(std::string_view body) {
  auto v = base::parse_first_value(body);
  if (v && v->is_object()) {
    std::string id = base::get_string(*v, "id").value_or("");
    // The id is checked because it is later put into request URLs; a missing link is tolerated and
    // stays empty.
    if (valid_drive_id(id)) return Service::uploaded{id, base::get_string(*v, "webViewLink").value_or("")};
  }
  return base::fail(ErrUpstream, "Drive returned no file id");
}

}  // namespace

base::Error accountChanged() { return base::Error("the Google Drive account changed meanwhile"); }

// The path is returned along with the error, so that Mark can still remove a mark whose note or
// folder is gone. It is empty only when the text is no valid path at all. "/" ends up there too,
// as trimming leaves nothing; the whole vault is asked for with an empty string, which Mark
// handles itself.
Service::cleaned Service::cleanMark(std::string_view given) {
  std::string p(base::trim(given));
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.ends_with(".md")) {
    auto n = vault.Note(p);
    if (!n) return {p, std::unexpected(n.error())};
    return {p, {}};
  }
  if (invalidFolder(p))
    return {"", base::failf(vault::ErrInvalidPath, "{} is not a note path or vault folder", base::quote(given))};
  auto l = vault.List(p);
  if (!l) return {p, std::unexpected(l.error())};
  if (l->Notes.empty()) return {p, base::failf(vault::ErrNotFound, "no notes under {}/", p)};
  return {p, {}};
}

base::Result<std::vector<PublishItem>> Service::Mark(const std::vector<std::string>& paths, bool add) {
  if (paths.empty()) return base::fail(ErrBadRequest, "paths is required");
  std::vector<std::string> clean;
  for (const auto& p : paths) {
    if (p.empty()) {  // the whole vault
      clean.emplace_back();
      continue;
    }
    auto c = cleanMark(p);
    // When adding, the first bad path ends the call before the marks are touched, so a list is
    // added whole or not at all.
    if (add && !c.err) return std::unexpected(c.err.error());
    // A mark of a note deleted since, or of an emptied folder, can still go.
    if (!c.path.empty()) clean.push_back(std::move(c.path));
  }
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> marks = st_.marks.value_or(std::vector<std::string>{});
    for (const auto& c : clean) {
      // Removal is by exact text: taking away "work" leaves a separate mark "work/a.md" in force.
      if (add) marks.push_back(c);
      else std::erase(marks, c);
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    st_.marks = std::move(marks);
    if (auto st = saveLocked(); !st) return std::unexpected(st.error());
  }
  // Called once mu_ is released. The rows returned next do not wait for the pass this wakes.
  kick();
  return PublishStatus();
}

// Maps each covered path to its etag in the vault's listing. An empty etag stands for a note that
// is marked by name but not listed.
base::Result<std::map<std::string, std::string>> Service::covered(const std::vector<std::string>& marks) {
  if (marks.empty()) return std::map<std::string, std::string>{};  // no listing every 30 s for nothing
  auto l = vault.List("");
  if (!l) return std::unexpected(l.error());
  std::map<std::string, std::string> out;
  // Single notes are entered first with an empty etag, which the listing below overwrites if it
  // has them. A folder mark without notes adds nothing.
  for (const auto& m : marks)
    if (m.ends_with(".md")) out[m];
  for (const auto& n : l->Notes) {
    for (const auto& m : marks) {
      if (covers(m, n.Path)) {
        out[n.Path] = n.Etag;
        break;
      }
    }
  }
  return out;
}

// The vault listing and the sign-in read run without mu_, on a copy of the marks; the lock is
// taken again only to join the paths with their Doc records.
base::Result<std::vector<PublishItem>> Service::PublishStatus() {
  std::vector<std::string> marks;
  {
    std::lock_guard lk(mu_);
    marks = st_.marks.value_or(std::vector<std::string>{});
  }
  auto cov = covered(marks);
  if (!cov) return std::unexpected(cov.error());
  auto signin = readGoogleSecret();
  std::vector<PublishItem> rows;
  rows.reserve(cov->size());
  std::lock_guard lk(mu_);
  for (const auto& [path, etag] : *cov) {  // std::map: byte order of paths
    PublishItem row{path, "", 0, ""};
    if (auto it = st_.docs.find(path); it != st_.docs.end()) {
      row.doc_url = it->second.doc_url;
      row.synced_at = it->second.synced_at;
      row.error = it->second.error;
    }
    // A missing note outranks any stored error, and a stored error outranks the sign-in's.
    if (etag.empty()) row.error = "note not found";
    else if (!signin && row.error.empty()) row.error = Reason(signin.error());
    rows.push_back(std::move(row));
  }
  return rows;
}

bool Service::PublishAll() {
  std::lock_guard lk(mu_);
  if (!st_.marks) return false;
  return std::find(st_.marks->begin(), st_.marks->end(), std::string()) != st_.marks->end();
}

uint64_t Service::driveGeneration() {
  std::lock_guard lk(mu_);
  return driveGen_;
}

// The flag is set under the mutex the loop waits with, so a kick cannot fall between its test and
// its sleep. Several kicks before a pass make one pass.
void Service::kick() {
  {
    std::lock_guard lk(stopMu_);
    kicked_ = true;
  }
  stopCv_.notify_all();
}

void Service::syncLoop() {
  using clock = std::chrono::steady_clock;
  // The first pass comes one interval after the start unless a kick brings it forward. A kick does
  // not move this deadline.
  auto next = clock::now() + SyncInterval;
  std::unique_lock lk(stopMu_);
  for (;;) {
    stopCv_.wait_until(lk, next, [&] { return stopped_ || kicked_; });
    if (stopped_) return;
    // Cleared before the pass, so a kick during it, perhaps for a mark the pass has not read,
    // leads to another pass at once.
    kicked_ = false;
    // A tick missed during a long pass is dropped, as a ticker drops it.
    for (auto now = clock::now(); next <= now;) next += SyncInterval;
    // Released for the whole pass, so that kick() does not block on network calls; a stop is
    // noticed once the pass ends.
    lk.unlock();
    SyncOnce();
    lk.lock();
  }
}

// An empty id creates a file with POST; otherwise PATCH replaces that file's content and the
// metadata given.
base::Result<Service::uploaded> Service::upload(std::string_view id, const base::json& meta, std::string_view mime,
                                                std::string_view content) {
  std::string url = GoogleAPI + "/upload/drive/v3/files";
  if (!id.empty()) url += "/" + std::string(id);
  url += "?uploadType=multipart&fields=id,webViewLink";
  // Random, so that a note's text will not contain the line that separates the parts.
  const std::string boundary = "kiv-" + base::hex_encode(base::random_bytes(16));
  std::string body;
  std::string metaText = base::dump(meta);  // json keeps its keys in ascending order
  body.reserve(content.size() + metaText.size() + 256);
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += metaText;
  body += "\r\n--" + boundary + "\r\nContent-Type: " + std::string(mime) + "\r\n\r\n";
  body += content;
  // The line break before the boundary belongs to the separator, not to the content; the two
  // closing hyphens end the body.
  body += "\r\n--" + boundary + "--\r\n";
  auto reply = drive(id.empty() ? "POST" : "PATCH", url, "multipart/related; boundary=" + boundary, kAPILimit, body);
  if (!reply) return std::unexpected(reply.error());
  return fileOf(*reply);
}

base::Result<std::string> Service::makeFolder(const base::json& meta) {
  auto reply = drive("POST", GoogleAPI + "/drive/v3/files?fields=id,webViewLink", "application/json; charset=UTF-8",
                     kAPILimit, base::dump(meta));
  if (!reply) return std::unexpected(reply.error());
  auto f = fileOf(*reply);
  if (!f) return std::unexpected(f.error());
  return f->id;
}

// The request runs without mu_, so the generation is compared again afterwards: a folder made for
// the former account must not be stored as the new one's. The id is saved before use, so later
// passes find the same folder.
base::Result<std::string> Service::folder(uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (driveGen_ != gen) return std::unexpected(accountChanged());
    if (!st_.drive_folder.empty()) return st_.drive_folder;
  }
  auto id = makeFolder({{"mimeType", kFolderMime}, {"name", kExportFolderName}});
  if (!id) return id;
  std::lock_guard lk(mu_);
  if (driveGen_ != gen) return std::unexpected(accountChanged());
  st_.drive_folder = *id;
  if (auto st = saveLocked(); !st) return std::unexpected(st.error());
  return id;
}

namespace {

// Publishing of one note's Doc.
struct driveDocs {
  Service& s;
  uint64_t gen;

  base::Result<Service::uploaded> Publish(const std::string& title, const std::string& markdown,
                                          const std::string& doc_id) {
    if (markdown.size() > kPublishBytes)
      return base::failf(ErrBadRequest, "note is over {} MB, too large to publish", kPublishMB);
    // A stored id that could not have come from Drive is treated as a Doc
    // that is gone.
    if (!doc_id.empty() && valid_drive_id(doc_id)) {
      // Only the name is sent, not the parents, so a Doc the user moved within Drive stays where
      // it is.
      auto r = s.upload(doc_id, {{"name", title}}, "text/markdown", markdown);
      // Any failure but not-found is returned as it is; creating a Doc after, say, a timeout would
      // leave two for one note.
      if (r || !base::is(r.error(), vault::ErrNotFound)) return r;  // 404: deleted in Drive
    }
    auto f = s.folder(gen);
    if (!f) return std::unexpected(f.error());
    // Asking for the Doc type while sending markdown makes Drive convert the text.
    base::json meta{{"name", title}, {"mimeType", kDocMime}, {"parents", base::json::array({*f})}};
    return s.upload("", meta, "text/markdown", markdown);
  }
};

}  // namespace

// Each note is handled on its own: its failure goes into its record and the pass moves on. syncMu_
// is held throughout, so passes never overlap; mu_ is held only for short reads and writes of the
// state.
void Service::SyncOnce() {
  std::lock_guard sync(syncMu_);
  if (!readGoogleSecret()) return;
  // Read before the marks and compared for each note, before its work and before its result is
  // stored.
  const uint64_t gen = driveGeneration();
  std::vector<std::string> marks;
  {
    std::lock_guard lk(mu_);
    marks = st_.marks.value_or(std::vector<std::string>{});
  }
  auto cov = covered(marks);
  if (!cov) {
    base::logf("publish: {}", cov.error().message());
    return;
  }
  driveDocs docs{*this, gen};
  auto open = [this](std::string_view name) { return vault.OpenAttachment(name); };
  for (const auto& [path, etag] : *cov) {
    Doc doc;
    std::optional<Raw> rec;
    {
      std::lock_guard lk(mu_);
      // Everything from here on would be the former account's.
      if (driveGen_ != gen) return;
      if (auto it = st_.docs.find(path); it != st_.docs.end()) doc = it->second;
      if (auto it = st_.backup.find(path); it != st_.backup.end()) rec = it->second;
    }
    if (etag.empty()) continue;  // marked, but not in the vault
    // Both the Doc and the backup must be of this etag, and the backup must name this Doc;
    // otherwise the note is read and only what is out of date is redone.
    if (doc.etag == etag && doc.v == kDocVersion && rec && rec->etag == etag && rec->doc == doc.doc_id) continue;

    std::optional<base::Error> failure;
    auto note = vault.Note(path);
    if (!note) {
      failure = note.error();
    } else if (doc.etag != note->Etag || doc.v != kDocVersion) {
      std::string md = docMarkdown(note->Content, open);
      // With only the version out of date, the upload is skipped when preparation did no more than
      // strip the front matter.
      if (doc.etag == note->Etag && md == stripFrontMatter(note->Content)) {
        doc.v = kDocVersion;  // the new preparation would upload the same text
      } else if (auto up = docs.Publish(note->Title, md, doc.doc_id); up) {
        // The etag of the content uploaded, which may be newer than the
        // index's when the note changed since the listing.
        doc = Doc{up->id, up->url, note->Etag, Now(), "", kDocVersion};
      } else {
        failure = up.error();
      }
    }
    // Reached also when the Doc was current and only the backup was behind. Without a failure the
    // note was read, so *note holds a value.
    if (!failure) {
      doc.error.clear();
      if (auto st = backup(gen, doc.doc_id, *note); !st) failure = st.error();
    }
    // After a failed upload the record keeps its old etag or version, so the next pass tries
    // again. After a failed backup it already has the new etag, and the Doc need not be uploaded
    // twice.
    if (failure) doc.error = Reason(*failure);
    std::lock_guard lk(mu_);
    if (driveGen_ != gen) return;
    // Saved after each note, so that a new Doc's id outlasts a pass cut short; without it the next
    // pass would create a second Doc.
    st_.docs[path] = std::move(doc);
    if (auto st = saveLocked(); !st) base::logf("publish: save state: {}", st.error().message());
  }
}

}  // namespace kiv::integrations
