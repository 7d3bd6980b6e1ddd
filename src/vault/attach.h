// Attachments: files stored once under attachments/, named by the SHA-256 of
// their content, with the recognised text of images and PDFs beside them in
// "<name>.ocr.txt".
#pragma once

#include <string>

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

inline constexpr std::string_view kAttachDir = "attachments";
inline constexpr std::string_view kSidecarSuffix = ".ocr.txt";

}  // namespace kiv::vault
