/*
 * Turns an open file into an HTTP reply. serve_file settles the time conditions first, then the
 * Range header, and fills a FileBody whose pieces, in order, make up the body: a piece is either
 * literal text with a length of 0 or a span of the file with empty text. The date functions
 * convert both ways, so the Last-Modified text handed out can be parsed and compared when a client
 * sends it back. The parsers report unusable text as an empty optional, and serve_file decides
 * whether that means no condition or an error status.
 */
#include "api/serve_file.h"

#include <charconv>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/id.h"
#include "base/utf8.h"

namespace kiv::api {
namespace {

// Types that must not depend on what the machine's table says.
const std::map<std::string, std::string, std::less<>>& builtin_types() {
  static const std::map<std::string, std::string, std::less<>> m{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return m;
}

// /etc/mime.types: "type ext ext ..." per line, "#" comments. Read once.
const std::map<std::string, std::string, std::less<>>& system_types() {
  static const auto m = [] {
    std::map<std::string, std::string, std::less<>> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      // Blank and comment-only lines yield no type. try_emplace keeps the first type listed for an
      // extension, and a missing file leaves the map empty.
      if (!(fields >> type)) continue;
      while (fields >> ext) out.try_emplace("." + base::ascii_lower(ext), type);
    }
    return out;
  }();
  return m;
}

// Indexed by tm_wday, so Sunday must stay first. Each view covers a whole literal, so data() ends
// in a null, which the %s in http_date needs.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text.
struct Scan {
  // The text still to be matched. Each successful step removes what it matched; a chain that fails
  // midway leaves the text partly consumed, hence a fresh Scan for each date form.
  std::string_view s;
  bool lit(std::string_view l) {
    if (!s.starts_with(l)) return false;
    s.remove_prefix(l.size());
    return true;
  }
  // Takes exactly this many digits: "06" gives 6. On a non-digit the text is unchanged, but out
  // may already hold part of the number.
  bool num(int digits, int& out) {
    if (s.size() < static_cast<size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      char c = s[static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s.remove_prefix(static_cast<size_t>(digits));
    return true;
  }
  template <size_t N>
  bool word(const std::string_view (&words)[N], int& idx) {
    for (size_t i = 0; i < N; ++i)
      if (lit(words[i])) {
        idx = static_cast<int>(i);
        return true;
      }
    return false;
  }
  bool time(std::tm& t) {
    return num(2, t.tm_hour) && lit(":") && num(2, t.tm_min) && lit(":") && num(2, t.tm_sec);
  }
};

std::optional<int64_t> to_unix(std::tm t) {
  // A second of 60 passes, and timegm carries it into the next minute; 23:59:60 thereby changes
  // the day and is turned down below.
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) return std::nullopt;
  // timegm normalises t in place, so the day must be saved first: 31 Feb 1994 comes back as 3
  // March, and 3 differs from 31.
  int mday = t.tm_mday;
  time_t v = ::timegm(&t);
  if (v == static_cast<time_t>(-1) || t.tm_mday != mday) return std::nullopt;  // 31 Feb and the like
  return static_cast<int64_t>(v);
}

// parse_ranges yields only ranges with a length of at least 1 that end within the file, which the
// subtraction in content_range relies on.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// "bytes=0-99, 200-, -50" against a size. Nothing for a malformed header;
// ranges starting beyond the end are left out.
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view spec, uint64_t size) {
  std::vector<ByteRange> out;
  bool any = false;
  // The whole text must be decimal digits: a sign, an inner space or a value beyond 64 bits makes
  // the header malformed.
  auto number = [](std::string_view t, uint64_t& v) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size();
  };
  while (true) {
    size_t comma = spec.find(',');
    std::string_view item = base::trim(spec.substr(0, comma));
    if (!item.empty()) {
      any = true;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = base::trim(item.substr(0, dash)), b = base::trim(item.substr(dash + 1));
      uint64_t first = 0, last = 0;
      if (a.empty()) {
        // The last b bytes.
        if (!number(b, last)) return std::nullopt;
        // In 1000 bytes, "-50" gives start 950 and length 50, and "-5000" is cut to the whole
        // file. "-0" adds no range but is still well formed.
        if (last > 0 && size > 0) {
          uint64_t n = std::min(last, size);
          out.push_back({size - n, n});
        }
      } else {
        if (!number(a, first)) return std::nullopt;
        if (b.empty()) {
          last = size > 0 ? size - 1 : 0;
        } else {
          if (!number(b, last) || last < first) return std::nullopt;
          if (size > 0 && last >= size) last = size - 1;
        }
        // With first below size, last is never below first, so the length is at least 1.
        // "900-5000" of 1000 bytes gives start 900 and length 100; "1000-" is dropped.
        if (first < size) out.push_back({first, last - first + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return out;
}

std::string content_range(uint64_t start, uint64_t length, uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

}  // namespace

std::string mime_type(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = base::ascii_lower(name.substr(dot));
  if (auto it = builtin_types().find(ext); it != builtin_types().end()) return it->second;
  if (auto it = system_types().find(ext); it != system_types().end()) return it->second;
  return "application/octet-stream";
}

std::string http_date(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  int wday = 0, year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    Scan c{text};
    std::tm t{};
    if (c.word(kDays, wday) && c.lit(", ") && c.num(2, t.tm_mday) && c.lit(" ") && c.word(kMonths, t.tm_mon) &&
        c.lit(" ") && c.num(4, year) && c.lit(" ") && c.time(t) && c.lit(" GMT") && c.s.empty()) {
      t.tm_year = year - 1900;
      return to_unix(t);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    Scan c{text};
    std::tm t{};
    if (c.word(kLongDays, wday) && c.lit(", ") && c.num(2, t.tm_mday) && c.lit("-") && c.word(kMonths, t.tm_mon) &&
        c.lit("-") && c.num(2, year) && c.lit(" ") && c.time(t) && c.lit(" GMT") && c.s.empty()) {
      // 94 stays 94, meaning 1994, while 69 becomes 169, meaning 2069, since tm_year counts from
      // 1900.
      t.tm_year = year < 70 ? year + 100 : year;
      return to_unix(t);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    Scan c{text};
    std::tm t{};
    if (c.word(kDays, wday) && c.lit(" ") && c.word(kMonths, t.tm_mon) && c.lit(" ")) {
      // asctime pads the day to two places: a second space here means that one digit follows, as
      // in " 6", otherwise two, as in "16".
      if (c.lit(" ") ? c.num(1, t.tm_mday) : c.num(2, t.tm_mday)) {
        if (c.lit(" ") && c.time(t) && c.lit(" ") && c.num(4, year) && c.s.empty()) {
          t.tm_year = year - 1900;
          return to_unix(t);
        }
      }
    }
  }
  return std::nullopt;
}

Response serve_file(const Request& req, base::Fd fd, uint64_t size, int64_t mtime, Response r) {
  // Zero or a negative time means unknown: no Last-Modified goes out, the time conditions are
  // skipped and If-Range cannot match.
  const bool known_time = mtime > 0;
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (known_time) r.set_header("Last-Modified", http_date(mtime));
  r.set_header("Accept-Ranges", "bytes");

  auto stop = [&](int status, std::string_view text) {
    r.status = status;
    r.set_header("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    return r;
  };
  // The time conditions; a date that does not parse is no condition.
  if (known_time && req.has_header("if-unmodified-since") && !req.has_header("if-match")) {
    if (auto t = parse_http_date(req.header("if-unmodified-since")); t && mtime > *t)
      return stop(412, "412 Precondition Failed\n");
  }
  // If-None-Match takes precedence, so its presence switches the date off. An equal time counts as
  // unchanged.
  if (known_time && get && req.has_header("if-modified-since") && !req.has_header("if-none-match")) {
    if (auto t = parse_http_date(req.header("if-modified-since")); t && mtime <= *t) {
      r.status = 304;
      std::erase_if(r.headers, [](const auto& h) { return base::ascii_iequal(h.first, "content-type"); });
      return r;
    }
  }

  auto file = std::make_shared<FileBody>();
  file->fd = std::move(fd);
  r.status = 200;
  // r and file share one FileBody, so pieces added below through file reach the reply.
  r.file = file;

  std::string range = req.header("range");
  std::string_view unit = "bytes=";
  bool use_range = get && !range.empty() && base::ascii_iequal(std::string_view(range).substr(0, unit.size()), unit);
  if (use_range && req.has_header("if-range")) {
    // Only the exact modification date makes the range apply; an entity
    // tag never matches, since none is given out.
    auto t = parse_http_date(req.header("if-range"));
    use_range = known_time && t && *t == mtime;
  }
  if (use_range) {
    auto ranges = parse_ranges(std::string_view(range).substr(unit.size()), size);
    // A malformed header and one with no range inside the file end alike. The file is dropped
    // before stop, so that the text is the body.
    if (!ranges || ranges->empty()) {
      r.file.reset();
      r.set_header("Content-Range", "bytes */" + std::to_string(size));
      return stop(416, "416 Requested Range Not Satisfiable\n");
    }
    // Two ranges of 600 in a 1000-byte file sum to 1200 and get the whole file with 200, so the
    // parts never carry more file bytes than the file holds.
    uint64_t sum = 0;
    for (const auto& b : *ranges) sum += b.length;
    // More bytes than the file holds: overlapping ranges, answered whole.
    if (sum <= size) {
      r.status = 206;
      if (ranges->size() == 1) {
        const auto& b = ranges->front();
        r.set_header("Content-Range", content_range(b.start, b.length, size));
        file->pieces.push_back({"", b.start, b.length});
        return r;
      }
      std::string boundary = base::hex_encode(base::random_bytes(15));
      // Read before the multipart type replaces it below; each part repeats the file's own type.
      std::string type = r.header("content-type");
      for (size_t i = 0; i < ranges->size(); ++i) {
        const auto& b = (*ranges)[i];
        // The line break before a boundary belongs to the boundary, not to the data ahead of it;
        // the first part has nothing ahead and needs none.
        std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        if (!type.empty()) head += "Content-Type: " + type + "\r\n";
        head += "Content-Range: " + content_range(b.start, b.length, size) + "\r\n\r\n";
        file->pieces.push_back({std::move(head), 0, 0});
        file->pieces.push_back({"", b.start, b.length});
      }
      file->pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
      r.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
      return r;
    }
  }
  // An empty file gets a 200 with no pieces.
  if (size > 0) file->pieces.push_back({"", 0, size});
  return r;
}

}  // namespace kiv::api
