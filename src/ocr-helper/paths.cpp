/*
 * Works on the path's text alone, without following symbolic links, so "/a/b/../c/" becomes "/a/c"
 * even where b is a link.
 */
#include "paths.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kiv::ocr {

std::string shown_path(const std::string& arg) {
  std::string abs = arg;
  if (arg.empty() || arg.front() != '/') {
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    if (cwd) abs = std::string(cwd.get()) + "/" + arg;
  }
  std::string norm = std::filesystem::path(abs).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  return norm;
}

bool is_pdf(const std::string& shown) {
  std::string ext = std::filesystem::path(shown).extension().string();
  // The dot counts, hence four. A file named just ".pdf" has no extension and is not taken for a
  // PDF.
  if (ext.size() != 4) return false;
  for (size_t i = 1; i < 4; ++i) ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  return ext == ".pdf";
}

}  // namespace kiv::ocr
