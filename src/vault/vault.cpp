/*
 * Turns note records into JSON and manages the vault's lifetime. Open acquires the notes folder,
 * then the index, and constructs a Vault only once it holds both. Close ends the background
 * threads before releasing either, and the destructor falls back on it.
 */
#include "vault/vault.h"

#include "base/file.h"
#include "base/log.h"
#include "vault/index.h"

namespace kiv::vault {

void to_json(base::ordered_json& j, const NoteMeta& m) {
  j = base::ordered_json::object();
  j["path"] = m.Path;
  j["title"] = m.Title;
  j["etag"] = m.Etag;
  j["tags"] = m.Tags;
  j["created_at"] = m.CreatedAt;
  j["updated_at"] = m.UpdatedAt;
  j["attachments"] = base::ordered_json::array();
  for (auto& a : m.Attachments) j["attachments"].push_back(a);
  if (!m.Snippet.empty()) j["snippet"] = m.Snippet;
}

void to_json(base::ordered_json& j, const Link& l) {
  j = base::ordered_json::object();
  j["target"] = l.Target;
  j["path"] = l.Path;
  j["resolved"] = l.Resolved;
}

void to_json(base::ordered_json& j, const Note& n) {
  // The cast selects the NoteMeta overload; without it this function would call itself forever.
  // That overload replaces j with a new object, so it must run before the keys below are added.
  to_json(j, static_cast<const NoteMeta&>(n));
  j["content"] = n.Content;
  j["links"] = base::ordered_json::array();
  for (auto& l : n.Links) j["links"].push_back(l);
  j["backlinks"] = base::ordered_json::array();
  for (auto& b : n.Backlinks) j["backlinks"].push_back(b);
}

Vault::Vault(std::string dir, std::unique_ptr<base::Confined> root_, std::unique_ptr<base::Db> db_,
             std::shared_ptr<OCR> ocr_)
    : Dir(std::move(dir)), root(std::move(root_)), db(std::move(db_)), ocr(std::move(ocr_)) {}

base::Result<std::unique_ptr<Vault>> Vault::Open(const std::string& dir, const std::string& index,
                                                 std::shared_ptr<OCR> ocr) {
  if (auto made = base::make_dirs(dir, 0755); !made) return std::unexpected(made.error());
  auto root = base::Confined::open(dir);
  if (!root) return std::unexpected(root.error());
  auto db = openIndex(index);
  if (!db) {
    (void)(*root)->close();
    return std::unexpected(db.error());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Vault>(new Vault(dir, std::move(*root), std::move(*db), std::move(ocr)));
}

Vault::~Vault() {
  if (!closed) (void)Close();
}

base::Status Vault::Close() {
  if (closed) return {};
  // Set first, so a repeated call returns success at once, even if this one fails.
  closed = true;
  if (started) stop.request_stop();
  // Threads may still be using root and db, so both stay open until every join returns.
  for (auto& t : wg)
    if (t.joinable()) t.join();
  wg.clear();
  (void)root->close();
  return db->close();
}

}  // namespace kiv::vault
