// A fresh folder under the temporary folder, removed with everything in it
// when its owner goes, also when a failed assertion left the test early.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv::testing {

class TempDir {
 public:
  // The folder is named "<prefix>-" and six random characters, so leftovers
  // of a crashed run show which tests made them.
  explicit TempDir(std::string_view prefix = "kiv") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path.string(); }

  std::filesystem::path path;
};

}  // namespace kiv::testing
