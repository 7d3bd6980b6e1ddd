/*
 * Stores uploads in the vault's attachments folder under a name derived from their content, opens
 * and lists them, and reports how far text recognition has got. An upload streams into a temporary
 * file while its digest is computed, and takes its final name only once it is complete and within
 * the size limit. Images and PDFs are then queued for recognition. Their state is not stored as a
 * field but worked out on request from the sidecar file, the queue's recorded failures and the
 * presence of the attachment itself.
 */
#include "vault/attach.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <re2/re2.h>

#include "base/byte_source.h"
#include "base/id.h"
#include "base/utf8.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

constexpr size_t kSniffBytes = 512;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kMaxExtBytes = 11;

bool isSidecar(std::string_view name) { return name.ends_with(kSidecarSuffix); }

// Writes all of data, retrying after interruptions and short writes.
base::Status writeAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::path_error("write", shown, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

void to_json(base::ordered_json& j, const Attachment& a) {
  j = base::ordered_json::object();
  j["name"] = a.Name;
  j["kind"] = a.Kind;
  j["ocr"] = a.OCR;
}

void to_json(base::ordered_json& j, const Upload& u) {
  j = base::ordered_json::object();
  j["name"] = u.Name;
  j["markdown"] = u.Markdown;
  j["kind"] = u.Kind;
  j["duplicate"] = u.Duplicate;
}

// Whole megabytes of 1048576 bytes: the limit of 52428800 is shown as 50 MB.
base::Error attachmentTooLarge() {
  return base::make_error(ErrTooLarge, fmt::format("an attachment is at most {} MB", kMaxAttachmentBytes / (1024 * 1024)));
}

bool isUploadTemp(std::string_view name) {
  if (!name.starts_with(kUploadPrefix)) return false;
  // Sixteen digits match the eight random bytes that SaveAttachment encodes; changing one means
  // changing the other.
  std::string_view hex = name.substr(kUploadPrefix.size());
  return hex.size() == 16 && base::is_lower_hex(hex);
}

std::string_view sniffExt(std::string_view head) {
  using namespace std::string_view_literals;
  struct Sig {
    std::string_view magic;
    std::string_view ext;
  };
  static constexpr std::array<Sig, 6> sigs{{
      {"\x89PNG\r\n\x1a\n"sv, ".png"},
      {"\xff\xd8\xff"sv, ".jpg"},
      {"GIF87a"sv, ".gif"},
      {"GIF89a"sv, ".gif"},
      {"BM"sv, ".bmp"},
      {"%PDF-"sv, ".pdf"},
  }};
  for (const auto& s : sigs)
    if (head.starts_with(s.magic)) return s.ext;
  // RIFF, four bytes of length, then the WebP chunk.
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return ".webp";
  return {};
}

std::string uploadExt(std::string_view name, std::string_view head) {
  size_t dot = name.rfind('.');
  // A slash after the last point means the point belongs to a folder: "v1.2/scan" has no extension
  // of its own and falls through to sniffing, while "Photo.JPG" gives ".jpg".
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext = base::ascii_lower(name.substr(dot));
    if (ext.size() <= kMaxExtBytes && re2::RE2::FullMatch(ext, extRe())) return ext;
  }
  return std::string(sniffExt(head));
}

base::Result<Upload> Vault::SaveAttachment(std::string_view name, base::ByteSource& content) {
  const std::string dir(kAttachDir);
  if (auto st = root->mkdir_all(dir, 0755); !st) return std::unexpected(fsErr(st.error()));
  const std::string tmp = dir + "/" + std::string(kUploadPrefix) + base::hex_encode(base::random_bytes(8));
  // 0666 less the umask, like every other file the vault makes.
  auto fd = root->open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return std::unexpected(fd.error());
  // From here on the temporary file goes on every way out; after the
  // rename there is nothing left at its name.
  struct Cleanup {
    const base::Confined& root;
    const std::string& tmp;
    ~Cleanup() { (void)root.unlink(tmp); }
  } cleanup{*root, tmp};

  base::Sha256 digest;
  std::string head;
  std::vector<char> buf(kCopyChunk);
  // One byte past the limit is enough to tell a full-size upload from one too large. At exactly
  // 52428800 bytes the loop asks for one more, gets end of input and accepts; a 52428801st byte
  // ends the loop and is refused below.
  const uint64_t most = static_cast<uint64_t>(kMaxAttachmentBytes) + 1;
  uint64_t copied = 0;
  while (copied < most) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), most - copied));
    auto n = content.read(std::span<char>(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    // Reads may return few bytes, so the head is gathered across several until it holds 512.
    if (head.size() < kSniffBytes) head.append(piece.substr(0, kSniffBytes - head.size()));
    if (auto st = writeAll(fd->get(), piece, tmp); !st) return std::unexpected(st.error());
    digest.update(piece);
    copied += *n;
  }
  // Content must reach the disk before the rename. Otherwise a crash could leave a damaged file
  // under its final name, and a later upload of the same content would be taken for a duplicate of
  // it.
  if (::fsync(fd->get()) != 0) return std::unexpected(base::path_error("sync", tmp, errno));
  if (int err = fd->close(); err != 0) return std::unexpected(base::path_error("close", tmp, err));
  if (copied > static_cast<uint64_t>(kMaxAttachmentBytes)) return std::unexpected(attachmentTooLarge());

  Upload up;
  up.Name = digest.hex() + uploadExt(name, head);
  up.Kind = std::string(kindOf(up.Name));
  up.Markdown = (up.Kind == "other" ? "[[" : "![[") + up.Name + "]]";
  const std::string stored = dir + "/" + up.Name;
  // The extension is part of the name, so the same bytes sent as .txt and as .md are stored twice
  // and neither counts as a duplicate.
  if (root->stat(stored)) {
    up.Duplicate = true;
  } else {
    if (auto st = root->rename(tmp, stored); !st) return std::unexpected(st.error());
    // Syncing the folder makes the new name itself survive a crash.
    if (auto st = syncDir(*root, dir); !st) return std::unexpected(st.error());
  }
  // Duplicates are queued too.
  if (up.Kind != "other") enqueue(up.Name);
  return up;
}

base::Result<base::Fd> Vault::OpenAttachment(std::string_view name) {
  // The explicit length of 3 keeps the NUL in the set. Refusing a leading point rules out "." and
  // ".." as well as unfinished uploads.
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.front() == '.')
    return base::fail(ErrInvalidPath, quote(name));
  // Beyond the longest name a folder can hold: refused like any other bad
  // name rather than failing as a system error.
  if (name.size() > kMaxNameBytes)
    return base::failf(ErrInvalidPath, "{}: a name is longer than {} bytes", quote(name), kMaxNameBytes);
  auto fd = root->open_regular(std::string(kAttachDir) + "/" + std::string(name));
  if (!fd) {
    if (fd.error().is(base::ErrNotRegular)) return base::fail(ErrNotFound, quote(name));
    return std::unexpected(fsErr(fd.error()));
  }
  return std::move(*fd);
}

std::vector<std::string> Vault::attachments() {
  std::vector<std::string> out;
  auto entries = root->read_dir(kAttachDir);
  if (!entries) return out;  // missing or unreadable: nothing stored
  for (auto& e : *entries) {
    // The leading point filters out uploads still being written.
    if (e.type != DT_REG || e.name.front() == '.' || isSidecar(e.name)) continue;
    out.push_back(e.name);
  }
  return out;
}

Attachment Vault::attachment(std::string_view name) {
  Attachment a{std::string(name), std::string(kindOf(name)), "none"};
  if (a.Kind == "other") return a;
  std::string file = std::string(kAttachDir) + "/" + std::string(name);
  // The order decides the answer: a sidecar outranks a recorded failure, and a name with neither
  // sidecar, failure nor file stays "none".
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
