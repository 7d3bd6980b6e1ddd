// Publishing marked notes as Google Docs and backing them up to Drive: the
// records the routes answer, and the preparation of a note's markdown for
// Drive's own markdown conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/confined.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::integrations {

// One row of the publish status; every key always written.
struct PublishItem {
  std::string path;
  std::string doc_url;
  int64_t synced_at = 0;
  std::string error;
};
void to_json(base::ordered_json& j, const PublishItem& p);

// What a restore brought back; every key always written.
struct Restored {
  int notes = 0;
  int attachments = 0;
  int kept = 0;
};
void to_json(base::ordered_json& j, const Restored& r);

// The most a prepared note, with its embedded pictures, may weigh; also the
// most of a picture file that is read.
inline constexpr size_t kPublishBytes = 31457280;
inline constexpr int kPublishMB = 30;

// Drive's folder of published Docs and, inside it, of backup files.
inline constexpr const char* kExportFolderName = "KIV export";
inline constexpr const char* kBackupFolderName = "Vault backup";
inline constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
inline constexpr const char* kDocMime = "application/vnd.google-apps.document";
// Where a Doc is opened for editing: this + id + "/edit".
inline constexpr const char* kDocsEditPage = "https://docs.google.com/document/d/";

// The failure of a pass or restore whose Drive account was replaced by
// another sign-in while it ran.
base::Error accountChanged();

// The text after a front matter block ("---\n" … "\n---\n") and the line
// feeds that follow it; the text itself when there is no closed block.
std::string stripFrontMatter(std::string_view text);
// The text without its drawing blocks (a fence of three backticks and
// "excalidraw" that begins a line, up to its closing fence); an unclosed
// block stays.
std::string stripDrawings(std::string_view text);

// Opens a vault attachment by name (the vault's OpenAttachment).
using OpenAttachmentFn = std::function<base::Result<base::Fd>(std::string_view)>;
// The markdown Drive is given for a note: front matter and drawings left
// out, local pictures embedded as data addresses while the whole stays
// within kPublishBytes, other embeds replaced by a short line in italics.
std::string docMarkdown(std::string_view content, const OpenAttachmentFn& open);
// The picture converted to JPEG by `sips` (found on PATH), in a private
// temporary folder that is removed however the conversion ends.
base::Result<std::string> toJPEG(std::string_view data, std::string_view ext);

}  // namespace kiv::integrations
