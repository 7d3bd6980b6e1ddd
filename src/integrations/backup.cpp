// The vault's backup in the Drive folder "Vault backup" (inside "KIV
// export"): one file per note, named by its path, and one per attachment,
// named "attachments/" and its content-derived name; and the restore that
// brings back what the vault lacks without overwriting anything.
#include "base/byte_source.h"
#include "base/file.h"
#include "base/id.h"
#include "base/log.h"
#include "integrations/service.h"
#include "vault/vault.h"

namespace kiv::integrations {
namespace {

constexpr std::string_view kAttachPrefix = "attachments/";

}  // namespace

// Uploads the note when its record is missing or out of date, then those of its attachments that
// have no record yet. The first failure ends the pass, but what was uploaded before it stays
// recorded, so a later pass goes on from there.
base::Status Service::backup(uint64_t gen, const std::string& doc_id, const vault::Note& note) {
  std::optional<Raw> rec;
  {
    // The lock covers just the copy: backupFile takes mu_ itself and uploads without it.
    std::lock_guard lk(mu_);
    if (auto it = st_.backup.find(note.Path); it != st_.backup.end()) rec = it->second;
  }
  // The document id counts as well as the etag, because it is stored with the backup file and
  // Restore reads it from there.
  if (!rec || rec->etag != note.Etag || rec->doc != doc_id) {
    if (auto st = backupFile(gen, note.Path, note.Etag, doc_id, "text/markdown", note.Content); !st) return st;
  }
  for (const auto& a : note.Attachments) {
    const std::string key = std::string(kAttachPrefix) + a.Name;
    {
      // Attachment names come from their content: once backed up, never again.
      std::lock_guard lk(mu_);
      if (st_.backup.count(key)) continue;
    }
    auto fd = vault.OpenAttachment(a.Name);
    if (!fd) {
      // A note may name an attachment that the vault does not hold; that must not stop the backup
      // of the others.
      if (base::is(fd.error(), vault::ErrNotFound)) continue;
      return std::unexpected(fd.error());
    }
    auto bytes = base::read_fd(fd->get(), key, kFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    // The etag and document stay empty: for an attachment the mere presence of a record decides
    // whether it is uploaded.
    if (auto st = backupFile(gen, key, "", "", "application/octet-stream", *bytes); !st) return st;
  }
  return {};
}

// Updates the Drive file that the record names, or makes a new one when there is none to update.
// The record is written after the upload has succeeded, so a failed upload leaves the former
// record and is tried again on the next pass.
base::Status Service::backupFile(uint64_t gen, const std::string& name, const std::string& etag,
                                 const std::string& doc, std::string_view mime, std::string_view content) {
  std::optional<Raw> rec;
  {
    std::lock_guard lk(mu_);
    if (auto it = st_.backup.find(name); it != st_.backup.end()) rec = it->second;
  }
  base::json meta{{"appProperties", {{"doc", doc}}}};
  // Three states: empty means a new file must be made, an error inside is final and returned
  // below, and a value is the uploaded file. Just the "not found" error is turned back into empty.
  std::optional<base::Result<uploaded>> up;
  if (rec && valid_drive_id(rec->id)) {
    up = upload(rec->id, meta, mime, content);
    if (!*up && base::is(up->error(), vault::ErrNotFound)) up.reset();  // removed in Drive: made anew
  }
  if (!up) {
    auto f = backupFolder(gen, true);
    if (!f) return std::unexpected(f.error());
    // Name and parent are set for a new file alone: Drive does not accept parents in an update,
    // and the name is the record's key, so it has not changed.
    meta["name"] = name;
    meta["parents"] = base::json::array({*f});
    up = upload("", meta, mime, content);
  }
  if (!*up) return std::unexpected(up->error().wrap("backup of " + name));
  std::lock_guard lk(mu_);
  // The upload ran without the lock, so the account may have changed meanwhile; the new id would
  // then be recorded for an account that does not own the file.
  if (driveGen_ != gen) return std::unexpected(accountChanged());
  st_.backup[name] = Raw{(*up)->id, etag, doc};
  return saveLocked();
}

// An empty string means that no such folder was found, which includes a reply of an unexpected
// form; an error means that the request failed. Both arguments are put between single quotes in
// the query as they are, so they must not contain one.
base::Result<std::string> Service::findFolder(std::string_view name, std::string_view parent) {
  std::string q = fmt::format("name = '{}' and mimeType = '{}' and trashed = false", name, kFolderMime);
  if (!parent.empty()) q += fmt::format(" and '{}' in parents", parent);
  // Oldest first: when several folders share the name, the same one is picked on each call.
  Values v{{"q", q}, {"fields", "files(id)"}, {"orderBy", "createdTime"}};
  auto body = drive("GET", GoogleAPI + "/drive/v3/files?" + encode_query(v), "", kAPILimit, "");
  if (!body) return std::unexpected(body.error());
  auto r = base::parse_first_value(*body);
  if (!r || !r->is_object()) return std::string();
  const base::json* files = base::find_ci(*r, "files");
  if (!files || !files->is_array() || files->empty() || !(*files)[0].is_object()) return std::string();
  std::string id = base::get_string((*files)[0], "id").value_or("");
  return valid_drive_id(id) ? id : std::string();
}

// Finds the backup folder in steps: the remembered id, then the export folder, then the backup
// folder inside it. With create false nothing is made in Drive and an empty string says that there
// is no backup. The generation is checked again each time the lock is retaken after a request.
base::Result<std::string> Service::backupFolder(uint64_t gen, bool create) {
  std::string exportID;
  {
    std::lock_guard lk(mu_);
    if (driveGen_ != gen) return std::unexpected(accountChanged());
    if (!st_.backup_folder.empty()) return st_.backup_folder;
    exportID = st_.drive_folder;
  }
  // The export folder is searched for before one is made, so that a lost or unusable id does not
  // lead to a second folder of that name.
  if (exportID.empty() || !valid_drive_id(exportID)) {
    auto found = findFolder(kExportFolderName, "");
    if (!found) return found;
    if (!found->empty()) {
      exportID = *found;
      std::lock_guard lk(mu_);
      if (driveGen_ != gen) return std::unexpected(accountChanged());
      st_.drive_folder = exportID;  // saved with the next save
    } else if (!create) {
      return std::string();
    } else {
      auto made = folder(gen);
      if (!made) return made;
      exportID = *made;
    }
  }
  auto id = findFolder(kBackupFolderName, exportID);
  if (!id) return id;
  if (id->empty()) {
    if (!create) return std::string();
    id = makeFolder(
        {{"mimeType", kFolderMime}, {"name", kBackupFolderName}, {"parents", base::json::array({exportID})}});
    if (!id) return id;
  }
  std::lock_guard lk(mu_);
  if (driveGen_ != gen) return std::unexpected(accountChanged());
  st_.backup_folder = *id;
  if (auto st = saveLocked(); !st) return std::unexpected(st.error());
  return id;
}

// Holds syncMu_ for the whole run. The counts are reset first and raised as files are handled, so
// after an error they tell how far the restore got.
base::Status Service::Restore(Restored& counts) {
  counts = Restored{};
  std::lock_guard sync(syncMu_);
  const uint64_t gen = driveGeneration();
  auto folderID = backupFolder(gen, false);
  if (!folderID) return std::unexpected(folderID.error());
  if (folderID->empty()) return base::fail(vault::ErrNotFound, "this Google account has no Kiv backup yet");

  // Records go into memory now and to disk with the save at the end (or
  // the next save of the state after a failure).
  auto record = [&](const std::string& name, Raw raw, const std::optional<Doc>& doc) -> base::Status {
    std::lock_guard lk(mu_);
    if (driveGen_ != gen) return std::unexpected(accountChanged());
    st_.backup[name] = std::move(raw);
    if (doc) st_.docs[name] = *doc;
    return {};
  };
  // The limit is the caller's, since attachments and notes have different ones.
  auto download = [&](const std::string& id, size_t limit) {
    return drive("GET", GoogleAPI + "/drive/v3/files/" + id + "?alt=media", "", limit, "");
  };

  // Empty for the first page; afterwards the token that the previous page gave.
  std::string token;
  for (;;) {
    Values v{{"q", fmt::format("'{}' in parents and trashed = false", *folderID)},
             {"pageSize", "1000"},
             {"fields", "nextPageToken,files(id,name,appProperties)"},
             {"pageToken", token}};
    auto body = drive("GET", GoogleAPI + "/drive/v3/files?" + encode_query(v), "", kAPILimit, "");
    if (!body) return std::unexpected(body.error());
    auto page = base::parse_first_value(*body);
    // A page that cannot be read ends the restore, while a single bad item in a page is skipped:
    // without the page its files and the next token would be lost.
    if (!page) return base::failf(ErrUpstream, "Drive files.list: {}", page.error().message());
    if (!page->is_object()) return base::fail(ErrUpstream, "Drive files.list: the reply is not a JSON object");
    const base::json* files = base::find_ci(*page, "files");
    if (files && !files->is_null() && !files->is_array())
      return base::fail(ErrUpstream, "Drive files.list: files is not a list");

    // Stands in for a missing or null list, so that such a page counts as empty and its next token
    // is still followed.
    static const base::json kNone = base::json::array();
    for (const auto& f : files && files->is_array() ? *files : kNone) {
      if (!f.is_object()) continue;
      std::string id = base::get_string(f, "id").value_or("");
      std::string name = base::get_string(f, "name").value_or("");
      std::string doc;
      if (const base::json* props = base::find_ci(f, "appProperties"); props && props->is_object())
        doc = base::get_string(*props, "doc").value_or("");
      // Ids go into addresses: one Drive could not have made is skipped.
      if (!valid_drive_id(id)) {
        base::logf("restore: skipping {}: bad Drive file id", base::quote(name));
        continue;
      }
      // A bad document id costs the note its link to the document, not its restore.
      if (!valid_drive_id(doc)) doc.clear();

      if (name.starts_with(kAttachPrefix)) {
        std::string att = name.substr(kAttachPrefix.size());
        auto fd = vault.OpenAttachment(att);
        if (fd) {
          ++counts.kept;
          // This record is what makes backup pass over the attachment instead of uploading a
          // second copy.
          if (auto st = record(name, Raw{id, "", doc}, std::nullopt); !st) return st;
          continue;
        }
        if (!base::is(fd.error(), vault::ErrNotFound)) continue;  // a name the vault refuses
        auto bytes = download(id, kFileLimit);
        if (!bytes) return std::unexpected(bytes.error());
        std::string shown = name.substr(name.rfind('/') + 1);
        // The name is the content's hash: anything else is not this file,
        // and storing it would make the vault hold it under another name.
        if (base::sha256_hex(*bytes) != att.substr(0, att.find('.')))
          return base::failf(ErrUpstream, "{} in the backup is not the file its name says", shown);
        base::StringSource src(std::move(*bytes));
        auto up = vault.SaveAttachment(att, src);
        if (!up) return std::unexpected(up.error());
        // The hash check above covers the name up to its first dot. The rest is checked here,
        // against the name the vault chose, since notes refer to the attachment by its full name.
        if (up->Name != att) return base::failf(ErrUpstream, "{} in the backup is not the file its name says", shown);
        ++counts.attachments;
        if (auto st = record(name, Raw{id, "", doc}, std::nullopt); !st) return st;
        continue;
      }

      auto have = vault.Note(name);
      if (have) {
        ++counts.kept;
        // Recorded without an etag, so that the next pass updates this
        // backup file instead of making a second one of the same name; a
        // record of this very file already says what it holds.
        {
          std::lock_guard lk(mu_);
          if (auto it = st_.backup.find(name); it != st_.backup.end() && it->second.id == id) continue;
        }
        if (auto st = record(name, Raw{id, "", doc}, std::nullopt); !st) return st;
        continue;
      }
      if (!base::is(have.error(), vault::ErrNotFound)) continue;  // a path the vault refuses
      auto bytes = download(id, kDocLimit);
      if (!bytes) return std::unexpected(bytes.error());
      auto saved = vault.Save(name, *bytes, "");
      if (!saved) return std::unexpected(saved.error());
      std::optional<Doc> d;
      if (!doc.empty()) d = Doc{doc, kDocsEditPage + doc + "/edit", saved->Etag, Now(), "", 1};
      ++counts.notes;
      // With the etag that the save returned, the next backup finds the note unchanged and does
      // not upload it again while its document stays the same.
      if (auto st = record(name, Raw{id, saved->Etag, doc}, d); !st) return st;
    }

    token.clear();
    if (const base::json* next = base::find_ci(*page, "nextPageToken"); next && next->is_string())
      token = next->get<std::string>();
    if (token.empty()) break;
  }
  // One save covers the records of all pages, instead of a write to disk for each file.
  std::lock_guard lk(mu_);
  return saveLocked();
}

}  // namespace kiv::integrations
