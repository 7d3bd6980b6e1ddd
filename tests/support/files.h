// Whole files in and out for tests, and the executable scripts that stand in
// for outside programs.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kiv::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file with text, creating missing parent folders.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// write_file, then the owner alone may read, write and run it.
inline void write_script(const std::filesystem::path& p, std::string_view text) {
  write_file(p, text);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace kiv::testing
