// The notes index, index.db in the data directory: derived data that mirrors
// the notes folder and can be rebuilt from it at any time.
//
// Schema, version 1 (PRAGMA user_version):
//   notes(id, path UNIQUE, title, etag, tags, created, updated, mtime, size)
//     one row per note; tags joined with single blanks; created and updated
//     in Unix ms, mtime in Unix ns (compared with size by the scan).
//   notes_fts(title, tags, body)   rowid = notes.id; unicode61 without diacritics
//   tags(path, tag)                one row per tag of a note
//   links(path, pos, key, snippet) one row per wiki link; pos = byte offset of "[["
//   embeds(path, pos, name, kind)  pos = the embed's ordinal in the note
//   ocr_fts(path, name, text)      one row per note and embedded image or PDF
//                                  whose recognised text existed when the note
//                                  was indexed; only text is searchable
// Invariants: all rows of a note are written and removed together, in one
// transaction (the scan's: its plain rows in one savepoint of its batch's
// transaction, its full-text rows at the batch's end, or in that savepoint
// when they are more than a batch may hold, and its events follow the
// batch's commit); a full rebuild is one transaction, so an error leaves the
// old index whole. Any other version is dropped and recreated empty; the next
// scan fills it again.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace kiv::vault {

inline constexpr int kSchemaVersion = 1;

// Opens (creating) the index and brings its schema to the current version.
base::Result<std::unique_ptr<base::Db>> openIndex(const std::string& path);

// The tags column split into tags; empty text is no tag.
std::vector<std::string> splitTags(std::string_view s);

}  // namespace kiv::vault
