// 20,000 generated notes, about 79 MB of markdown (150 to 450 words each,
// one tag and three wiki links to other notes), the large notes folder a
// user already has when they first point the daemon at it. Deterministic:
// the same seed gives the same files on every machine (no standard
// distribution, whose results the library may choose).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

// Named, so that a unity build beside the other benchmarks of the vault
// keeps these names apart from theirs.
namespace large {

constexpr int kNotes = 20000;
constexpr int kFolders = 40;
constexpr int kVocabulary = 30000;

inline std::string noteName(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "area-%02d/note-%05d.md", i % kFolders, i);
  return buf;
}

// The title of note i, as wiki links name it.
inline std::string title(uint32_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "note-%05u", i);
  return buf;
}

// A word only note i holds, so that search can tell when it is indexed.
inline std::string uniqueWord(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "uid%05d", i);
  return buf;
}

struct Corpus {
  std::vector<std::string> paths;  // note i at paths[i]
  size_t bytes = 0;
  std::map<int, std::set<int>> linkedFrom;  // note -> the notes that link to it
};

// Writes the notes into the folder `notes`.
inline Corpus writeCorpus(const std::filesystem::path& notes) {
  Corpus c;
  std::mt19937 rng(20000);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // As in prose, the common words are short and the rare ones long (2 to
  // 23 letters), and the r-th word is about 1/r as common as the first.
  std::vector<std::string> vocab;
  vocab.reserve(kVocabulary);
  for (int r = 0; r < kVocabulary; ++r) {
    std::string w;
    auto letters = static_cast<uint32_t>(1 + std::lround(2 * std::log(r + 1.0))) + below(3);
    for (uint32_t n = std::max(letters, 2u); n > 0; --n) w += static_cast<char>('a' + below(26));
    vocab.push_back(std::move(w));
  }
  std::vector<double> cumulative(kVocabulary);
  double sum = 0;
  for (int r = 0; r < kVocabulary; ++r) cumulative[r] = sum += 1.0 / (r + 1);
  auto word = [&]() -> const std::string& {
    double u = (rng() / 4294967296.0) * sum;
    auto at = std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
    return vocab[std::min<size_t>(static_cast<size_t>(at), kVocabulary - 1)];
  };
  for (int f = 0; f < kFolders; ++f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "area-%02d", f);
    std::filesystem::create_directories(notes / buf);
  }
  for (int i = 0; i < kNotes; ++i) {
    std::string s = "---\ntags: [topic" + std::to_string(below(60)) + "]\n---\n# " + word() + " " + word() + "\n\n";
    uint32_t words = 150 + below(301);
    uint32_t links[3] = {below(words), below(words), below(words)};
    for (uint32_t w = 0; w < words; ++w) {
      if (w == words / 2) s += uniqueWord(i) + " ";
      s += word();
      for (uint32_t l : links)
        if (l == w) {
          uint32_t to = below(kNotes);
          s += " [[" + title(to) + "]]";
          c.linkedFrom[static_cast<int>(to)].insert(i);
        }
      s += w % 60 == 59 ? ".\n\n" : w % 12 == 11 ? ". " : " ";
    }
    s += "\n";
    std::string path = noteName(i);
    int fd = ::open((notes / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
    ::close(fd);
    c.bytes += s.size();
    c.paths.push_back(std::move(path));
  }
  return c;
}

}  // namespace large
