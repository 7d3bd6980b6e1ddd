#include "vault/attach.h"

#include <dirent.h>
#include <sys/stat.h>

#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {

void to_json(base::ordered_json& j, const Attachment& a) {
  j = base::ordered_json::object();
  j["name"] = a.Name;
  j["kind"] = a.Kind;
  j["ocr"] = a.OCR;
}

std::vector<std::string> Vault::attachments() {
  std::vector<std::string> out;
  auto entries = root->read_dir(kAttachDir);
  if (!entries) return out;  // missing or unreadable: nothing stored
  for (auto& e : *entries) {
    if (e.type != DT_REG || e.name.front() == '.') continue;
    if (e.name.size() >= kSidecarSuffix.size() &&
        std::string_view(e.name).substr(e.name.size() - kSidecarSuffix.size()) == kSidecarSuffix)
      continue;
    out.push_back(e.name);
  }
  return out;
}

Attachment Vault::attachment(std::string_view name) {
  Attachment a{std::string(name), std::string(kindOf(name)), "none"};
  if (a.Kind == "other") return a;
  std::string file = std::string(kAttachDir) + "/" + std::string(name);
  if (root->stat(file + std::string(kSidecarSuffix))) {
    a.OCR = "done";
  } else if (!q.failure(name).empty()) {
    a.OCR = "failed";
  } else if (root->stat(file)) {
    a.OCR = "pending";
  }
  return a;
}

}  // namespace kiv::vault
