// A folder of fakes first on the process's PATH, then the system's own
// folders, for one test; the PATH it found comes back at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kiv::testing {

class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& dir) {
    if (const char* p = ::getenv("PATH")) saved_ = p;
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", saved_.c_str(), 1); }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string saved_;
};

}  // namespace kiv::testing
