// Attachments: files stored once under attachments/, named by the SHA-256 of
// their content, with the recognised text of images and PDFs beside them in
// "<name>.ocr.txt".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kiv::vault {

// One embedded attachment as a note shows it.
struct Attachment {
  std::string Name;
  std::string Kind;  // "image", "pdf" or "other"
  std::string OCR;   // "none", "pending", "done" or "failed"
};
// Keys name, kind, ocr.
void to_json(base::ordered_json& j, const Attachment& a);

// What an upload gives back.
struct Upload {
  std::string Name;      // the stored file's name in attachments/
  std::string Markdown;  // "![[name]]" for an image or PDF, else "[[name]]"
  std::string Kind;
  bool Duplicate = false;  // the same content was stored already
};
// Keys name, markdown, kind, duplicate.
void to_json(base::ordered_json& j, const Upload& u);

inline constexpr std::string_view kAttachDir = "attachments";
inline constexpr std::string_view kSidecarSuffix = ".ocr.txt";
// An upload is written to "attachments/.upload-<16 hexadecimal digits>"
// and renamed to its stored name once complete.
inline constexpr std::string_view kUploadPrefix = ".upload-";
// Whether a name in attachments/ is such a temporary file, which only an
// upload cut short by a crash leaves behind.
bool isUploadTemp(std::string_view name);
// Most bytes an attachment may hold.
inline constexpr int64_t kMaxAttachmentBytes = 52428800;
// The refusal of an attachment past kMaxAttachmentBytes (ErrTooLarge).
base::Error attachmentTooLarge();

// The extension a stored upload gets: the uploader's own when it is a
// plausible one (a point, letters and digits with at least one letter, at
// most 11 bytes), else one sniffed from the first bytes of the content, else
// none.
std::string uploadExt(std::string_view name, std::string_view head);
// The extension of the picture or PDF type that the content begins with.
std::string_view sniffExt(std::string_view head);

}  // namespace kiv::vault
