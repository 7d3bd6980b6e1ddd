// A note's markdown as Drive is given it to make a Google Doc: Drive cannot
// see the vault, so pictures travel inside the upload as data addresses,
// within one budget that keeps the whole upload near 30 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/id.h"
#include "base/process.h"
#include "integrations/publish.h"
#include "integrations/text.h"

namespace kiv::integrations {
namespace {

// A wiki embed of a name (with an optional size or alias after a bar), or a
// markdown image whose target may stand in angle brackets.
const RE2& picturePattern() {
  static const RE2 re(R"(!\[\[([^\]|\n]+?)(?:\|[^\]\n]*)?\]\]|!\[[^\]\n]*\]\(<?([^)\s>]+)>?\))");
  return re;
}

const char* pictureMime(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  return nullptr;
}

bool convertible(std::string_view ext) {
  for (std::string_view e : {".webp", ".heic", ".heif", ".tif", ".tiff", ".bmp"})
    if (ext == e) return true;
  return false;
}

constexpr std::string_view kDrawingFence = "```excalidraw\n";

size_t base64Len(size_t n) { return (n + 2) / 3 * 4; }

std::string overBudget(std::string_view name) {
  return fmt::format("*(picture {} is not in the Doc: the note and its pictures are over {} MB)*", name,
                     kPublishMB);
}

}  // namespace

void to_json(base::ordered_json& j, const PublishItem& p) {
  j = base::ordered_json::object();
  j["path"] = p.path;
  j["doc_url"] = p.doc_url;
  j["synced_at"] = p.synced_at;
  j["error"] = p.error;
}

void to_json(base::ordered_json& j, const Restored& r) {
  j = base::ordered_json::object();
  j["notes"] = r.notes;
  j["attachments"] = r.attachments;
  j["kept"] = r.kept;
}

std::string stripFrontMatter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::string(text);
  size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(close + 5);
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  return std::string(rest);
}

std::string stripDrawings(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t open = text.find(kDrawingFence, from);
    // A fence in the middle of a line is text, not a block.
    while (open != std::string_view::npos && open > 0 && text[open - 1] != '\n')
      open = text.find(kDrawingFence, open + 1);
    if (open == std::string_view::npos) break;
    // The closing fence may follow the opening line at once (an empty
    // drawing), so the search starts at the opening's own line feed.
    size_t close = text.find("\n```", open + kDrawingFence.size() - 1);
    if (close == std::string_view::npos) break;  // unclosed: left as written
    out.append(text.substr(from, open - from));
    from = close + 4;
    if (from < text.size() && text[from] == '\n') ++from;
  }
  out.append(text.substr(from));
  return out;
}

std::string docMarkdown(std::string_view content, const OpenAttachmentFn& open) {
  const std::string text = stripDrawings(stripFrontMatter(content));
  int64_t budget = static_cast<int64_t>(kPublishBytes) - static_cast<int64_t>(text.size());
  int count = 0;
  std::vector<std::string> defs;
  std::string out;
  out.reserve(text.size());

  const RE2& re = picturePattern();
  re2::StringPiece input(text);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    out.append(text, pos, start - pos);
    pos = start + m[0].size();
    std::string_view whole(m[0].data(), m[0].size());
    std::string_view target = m[1].data() ? std::string_view(m[1].data(), m[1].size())
                                          : std::string_view(m[2].data(), m[2].size());
    if (target.find(':') != std::string_view::npos) {  // a web or data address
      out.append(whole);
      continue;
    }
    std::string_view name = target.substr(target.rfind('/') + 1);
    std::string ext;
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* mime = pictureMime(ext);
    if (!mime && !convertible(ext)) {
      out += "*(" + std::string(name) + ")*";
      continue;
    }
    auto fd = open(name);
    if (!fd) {
      out += "*(picture " + std::string(name) + " is missing from the vault)*";
      continue;
    }
    struct stat st {};
    size_t hint = ::fstat(fd->get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    auto bytes = base::read_fd(fd->get(), name, kPublishBytes, hint);
    fd->reset();
    // A picture longer than the whole budget could only be embedded cut
    // short, which would show as a broken picture in the Doc.
    if (!bytes && base::is(bytes.error(), base::ErrFileTooLarge)) {
      out += overBudget(name);
      continue;
    }
    if (bytes && !mime) {
      bytes = toJPEG(*bytes, ext);
      mime = "image/jpeg";
      if (!bytes && base::is(bytes.error(), base::ErrFileTooLarge)) {
        out += overBudget(name);
        continue;
      }
    }
    if (!bytes) {
      out += "*(picture " + std::string(name) + " could not be read for the Doc: " +
             firstLine(bytes.error().message()) + ")*";
      continue;
    }
    int64_t cost = static_cast<int64_t>(base64Len(bytes->size())) + 64;
    if (budget < cost) {
      out += overBudget(name);
      continue;
    }
    budget -= cost;
    ++count;
    // Kept apart and joined once at the end: each definition is megabytes.
    defs.push_back(fmt::format("\n[picture{}]: <data:{};base64,", count, mime));
    defs.push_back(base::base64_encode(*bytes));
    defs.push_back(">\n");
    out += fmt::format("![][picture{}]", count);
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  if (count == 0) return out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  size_t total = out.size();
  for (const auto& d : defs) total += d.size();
  out.reserve(total);
  for (const auto& d : defs) out += d;
  return out;
}

base::Result<std::string> toJPEG(std::string_view data, std::string_view ext) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-picXXXXXX";
  if (!::mkdtemp(dir.data())) return std::unexpected(base::sys_error("sips: mkdtemp", errno));
  auto root = base::Confined::open(dir);
  if (!root) {
    ::rmdir(dir.c_str());
    return std::unexpected(root.error());
  }
  // The folder is private (0700) and ours; whatever sips left in it goes.
  struct Cleanup {
    base::Confined& root;
    const std::string& dir;
    ~Cleanup() {
      if (auto entries = root.read_dir(".")) {
        for (auto& e : *entries) (void)root.remove_all(e.name);
      }
      (void)root.close();
      ::rmdir(dir.c_str());
    }
  } cleanup{**root, dir};

  const std::string in = "in" + std::string(ext);
  auto fd = (*root)->open(in, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  if (int err = base::write_all(fd->get(), data); err != 0)
    return std::unexpected(base::sys_error("sips: write " + in, err));
  if (int err = fd->close(); err != 0) return std::unexpected(base::sys_error("sips: close " + in, err));

  base::RunSpec spec;
  spec.argv = {"sips", "-s", "format", "jpeg", dir + "/" + in, "--out", dir + "/out.jpg"};
  spec.env = base::environ_list();
  spec.timeout = std::chrono::seconds(60);
  spec.merge_stderr = true;
  spec.output_cap = 1 << 20;
  auto r = base::run(spec);
  if (!r) return base::fail_plain("sips: " + r.error().message());
  if (!r->ok()) {
    std::string why = r->timed_out ? "killed at its 60 s time-out" : base::exit_text(*r);
    return base::fail_plain(base::with_output("sips: " + why, firstLine(r->out)));
  }
  return (*root)->read_file("out.jpg", kPublishBytes);
}

}  // namespace kiv::integrations
