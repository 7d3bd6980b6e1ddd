// Generated claude logs for the benchmarks that read them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"

namespace kiv::bench {

// files × lines of about 600 bytes each.
inline void writeLogs(const std::filesystem::path& home, int files, int lines) {
  // One timestamp, an hour before now, serves all lines, so the entries are recent and never lie
  // in the future.
  const std::string ts = kiv::base::rfc3339_utc(kiv::base::now_ms() - 3'600'000);
  const std::string pad(380, 'p');
  for (int f = 0; f < files; ++f) {
    // At most 20 folders: files 3, 23 and 43 share -src-app3, and create_directories accepts one
    // that exists.
    std::filesystem::path dir = home / "projects" / ("-src-app" + std::to_string(f % 20));
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / ("conv-" + std::to_string(f) + ".jsonl"));
    // The id joins file and line, as in m3-7, so none repeats.
    for (int i = 0; i < lines; ++i)
      out << R"({"type":"assistant","timestamp":")" << ts << R"(","cwd":"/src/app","message":{"id":"m)" << f << '-'
          << i << R"(","model":"opus","usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":1,"cache_read_input_tokens":2},"content":")"
          << pad << "\"}}\n";
  }
}

}  // namespace kiv::bench
