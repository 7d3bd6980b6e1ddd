// The bounded line reader shared by piped output and the agents' log files.
#include <algorithm>
#include <cstring>

#include "provider/output.h"

namespace kiv::provider {

int64_t Lines(const ReadFn& read, size_t maxLine, bool final,
              const std::function<void(std::string_view)>& fn, std::string* buffer) {
  const size_t size = std::max<size_t>(maxLine, 16);
  // The buffer grows towards the longest line allowed only when a line needs
  // it: most readers see short lines, and a log file's pass would otherwise
  // fault in the whole of it for each file.
  std::string own;
  std::string& buf = buffer ? *buffer : own;
  buf.resize(std::clamp(buf.size(), std::min<size_t>(size, 64 << 10), size));
  size_t start = 0, end = 0;  // unread bytes are buf[start, end)
  bool skipping = false;      // inside a line longer than the buffer
  int64_t skipped = 0, count = 0;

  auto strip = [](std::string_view s, bool newline) {
    while (!s.empty() && (s.back() == '\r' || (newline && s.back() == '\n'))) s.remove_suffix(1);
    return s;
  };

  for (;;) {
    while (start < end) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', end - start));
      if (!nl) break;
      size_t at = static_cast<size_t>(nl - buf.data());
      size_t len = at - start + 1;
      if (skipping) {
        count += skipped + static_cast<int64_t>(len);
        skipped = 0;
        skipping = false;
      } else {
        count += static_cast<int64_t>(len);
        fn(strip(std::string_view(buf.data() + start, len), true));
      }
      start = at + 1;
    }
    if (skipping) {
      skipped += static_cast<int64_t>(end - start);
      start = end = 0;
    } else if (end - start == size) {
      // A whole buffer without a line end: the line cannot fit.
      skipping = true;
      skipped = static_cast<int64_t>(size);
      start = end = 0;
    } else if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    } else if (end == buf.size()) {
      buf.resize(std::min(size, buf.size() * 2));
    }
    ssize_t n = read(buf.data() + end, buf.size() - end);
    if (n <= 0) break;
    end += static_cast<size_t>(n);
  }
  if (final && !skipping && end > start) fn(strip(std::string_view(buf.data() + start, end - start), false));
  return count;
}

}  // namespace kiv::provider
