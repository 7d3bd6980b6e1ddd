/*
 * Uploads content through SaveAttachment, compares the returned record with the file that appears
 * in attachments/, and opens stored files again through OpenAttachment. The content comes from
 * short constants that begin like real image and PDF files, or from two byte sources, one long and
 * one that fails. A stored name is the SHA-256 of the content plus an extension, so the tests can
 * work out the expected name themselves. The fixture's helpers then look for .upload- files, which
 * a finished, repeated or refused upload must not leave.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/byte_source.h"
#include "base/id.h"
#include "tests/vault/vault_fixture.h"

namespace kiv::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The s suffix keeps the NUL bytes: read as a plain C string, this literal would end before the
// first \0 and lose IHDR.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + std::string(40, '\1');
const std::string kJPEG = "\xff\xd8\xff\xe0\0\x10JFIF"s + std::string(40, '\2');
const std::string kGIF = "GIF89a" + std::string(40, '\3');
const std::string kWEBP = "RIFF\x24\0\0\0WEBPVP8 "s + std::string(40, '\4');
const std::string kBMP = "BM" + std::string(40, '\5');
const std::string kPDF = "%PDF-1.4\n" + std::string(40, '\6');

// n bytes of 'a' handed out in small pieces; counts what was taken.
class Repeat : public base::ByteSource {
 public:
  explicit Repeat(uint64_t n) : left_(n) {}
  base::Result<size_t> read(std::span<char> buf) override {
    // The minimum is taken in 64 bits before the cast, so a left_ of 1 << 40 gives at most 7000
    // and no truncated count. Once left_ is 0 this returns 0, the end of the content.
    size_t k = static_cast<size_t>(std::min<uint64_t>(left_, std::min<size_t>(buf.size(), 7000)));
    std::fill_n(buf.data(), k, 'a');
    left_ -= k;
    taken += k;
    return k;
  }
  uint64_t taken = 0;

 private:
  uint64_t left_;
};

// Some bytes, then a read error, as when the client goes mid-body.
class Broken : public base::ByteSource {
 public:
  base::Result<size_t> read(std::span<char> buf) override {
    // The first call succeeds with up to 1000 bytes and later ones fail, so the upload already
    // holds content when the error comes.
    if (calls_++ > 0) return base::fail_plain("request body: connection reset");
    std::fill_n(buf.data(), std::min<size_t>(buf.size(), 1000), 'b');
    return std::min<size_t>(buf.size(), 1000);
  }

 private:
  int calls_ = 0;
};

class AttachTest : public VaultTest {
 protected:
  base::Result<Upload> save(const std::string& name, const std::string& content) {
    base::StringSource src(content);
    return v->SaveAttachment(name, src);
  }
  // Names in attachments/ that uploads left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec, a missing attachments/ gives an empty range instead of an exception, and so no
    // leftovers.
    for (auto& e : fs::directory_iterator(notes / "attachments", ec))
      if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path().filename().string());
    return out;
  }
  size_t stored() {
    size_t n = 0;
    std::error_code ec;
    // Counts regular files of any name, so a temporary file left behind would raise the number
    // too.
    for (auto& e : fs::directory_iterator(notes / "attachments", ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(AttachTest, StoredNameKindAndMarkdownFromNameAndContent) {
  struct Case {
    std::string name, content, ext, kind;
  };
  // A name's extension is kept, in lower case, if it is ASCII, not just digits and at most 11
  // bytes with its point; otherwise the content decides. The kind follows the resulting extension,
  // so BMP content named x.abcdefghij is "other".
  const std::vector<Case> cases = {
      {"Scan.JPEG", kJPEG, ".jpeg", "image"},
      {"notes.tar.gz", "plain text", ".gz", "other"},
      {"drawing", kPNG, ".png", "image"},
      {"readme", "just words", "", "other"},
      {"", kWEBP, ".webp", "image"},
      {"photo.2024", kGIF, ".gif", "image"},                 // digits only: sniffed
      {"x.abcdefghijk", kBMP, ".bmp", "image"},             // 12 bytes: sniffed
      {"x.abcdefghij", kBMP, ".abcdefghij", "other"},       // 11 bytes: kept
      {"drawing.pdf", kPNG, ".pdf", "pdf"},                 // the name wins
      {"v1.2/scan", kPDF, ".pdf", "pdf"},                   // a "/" after the point
      {"tab.\xc3\xa9t\xc3\xa9", "caf\xc3\xa9", "", "other"},  // not ASCII: sniffed, nothing
      {"", "", "", "other"},
  };
  ::umask(077);  // the stored file honours it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = save(c.name, c.content);
    ASSERT_TRUE(up) << up.error().message();
    std::string want = base::sha256_hex(c.content) + c.ext;
    EXPECT_EQ(up->Name, want);
    EXPECT_EQ(up->Kind, c.kind);
    EXPECT_EQ(up->Markdown, (c.kind == "other" ? "[[" : "![[") + want + "]]");
    // kPNG is stored here as .png and as .pdf, and kBMP under two extensions too, yet none is a
    // duplicate: the whole stored name must match, not the hash alone.
    EXPECT_FALSE(up->Duplicate);
    EXPECT_EQ(read_file(notes / "attachments" / want), c.content);
    struct stat st;
    ASSERT_EQ(::stat((notes / "attachments" / want).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Images and PDFs wait for recognition; the rest never does.
    EXPECT_EQ(v->attachment(want).OCR, c.kind == "other" ? "none" : "pending");
  }
  ::umask(022);
  EXPECT_TRUE(leftovers().empty());
  // The case "drawing" already stored kPNG as .png, hence duplicate is true. Comparing the dumped
  // text also fixes the order of the keys.
  base::ordered_json j = *save("a.png", kPNG);
  EXPECT_EQ(base::dump(j), R"({"name":")" + base::sha256_hex(kPNG) +
                               R"(.png","markdown":"![[)" + base::sha256_hex(kPNG) +
                               R"(.png]]","kind":"image","duplicate":true})");
}

TEST_F(AttachTest, SameContentIsStoredOnce) {
  auto a = save("one.png", kPNG);
  // The extension is lower-cased before the name is built, so .PNG meets the file stored as .png.
  auto b = save("other-name.PNG", kPNG);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name, b->Name);
  EXPECT_FALSE(a->Duplicate);
  EXPECT_TRUE(b->Duplicate);
  EXPECT_EQ(stored(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AttachTest, SizeLimitAndBrokenContentLeaveNothingBehind) {
  Repeat exact(kMaxAttachmentBytes);
  auto up = v->SaveAttachment("big.bin", exact);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(fs::file_size(notes / "attachments" / up->Name), static_cast<uintmax_t>(kMaxAttachmentBytes));

  // A source without end: reading stops one byte past the limit.
  Repeat over(uint64_t{1} << 40);
  auto big = v->SaveAttachment("bigger.bin", over);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrTooLarge));
  EXPECT_EQ(big.error().message(), "too large: an attachment is at most 50 MB");
  // The one extra byte tells content over the limit from content exactly at it, which was accepted
  // above. The exact count also shows that the last read asked for no more than that byte.
  EXPECT_EQ(over.taken, static_cast<uint64_t>(kMaxAttachmentBytes) + 1);

  Broken broken;
  auto cut = v->SaveAttachment("cut.png", broken);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "request body: connection reset");

  EXPECT_TRUE(leftovers().empty());
  // The one file is big.bin's; neither failed upload added any.
  EXPECT_EQ(stored(), 1u);
}

TEST_F(AttachTest, OpenRefusesPathsAndWhatIsNoFile) {
  auto up = save("p.png", kPNG);
  ASSERT_TRUE(up);
  write_file(notes / "attachments" / (up->Name + ".ocr.txt"), "recognised");
  // This file exists, so its ErrInvalidPath below comes from the name and not from a missing file.
  write_file(notes / "attachments" / ".upload-0123456789abcdef", "partial");
  fs::create_directories(notes / "attachments" / "folder.png");
  ASSERT_EQ(::mkfifo((notes / "attachments" / "fifo.png").c_str(), 0644), 0);
  write_file(tmp.path / "outside.txt", "secret");
  fs::create_symlink(tmp.path / "outside.txt", notes / "attachments" / "out.png");

  struct Case {
    std::string name;
    const base::Sentinel* want;
  };
  const std::vector<Case> cases = {
      {"", &ErrInvalidPath},
      {"../index.db", &ErrInvalidPath},
      {"a/b.png", &ErrInvalidPath},
      {"a\\b.png", &ErrInvalidPath},
      {"nul\0.png"s, &ErrInvalidPath},
      {".upload-0123456789abcdef", &ErrInvalidPath},
      {std::string(64, 'f') + ".png", &ErrNotFound},
      {"folder.png", &ErrNotFound},
      {"fifo.png", &ErrNotFound},
      {"out.png", &ErrInvalidPath},  // a link out of the notes folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fifo must be answered at once, not after a writer appears: the
    // answer is awaited apart, and a writer set free if it hangs.
    auto f = std::async(std::launch::async, [&] { return v->OpenAttachment(c.name); });
    if (f.wait_for(10s) != std::future_status::ready) {
      // Opening the write end lets a reader stuck in open() return, so that f.get() below can
      // finish. O_NONBLOCK makes this call fail at once if no reader is waiting, instead of
      // hanging the test as well.
      int w = ::open((notes / "attachments" / "fifo.png").c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "open blocked";
    }
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
  }
  auto fifo = v->OpenAttachment("fifo.png");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "not found: \"fifo.png\"");

  // The recognised text beside an attachment opens by its own name too, unlike the temporary
  // upload file.
  for (const auto& name : {up->Name, up->Name + ".ocr.txt"}) {
    auto fd = v->OpenAttachment(name);
    ASSERT_TRUE(fd) << fd.error().message();
    char buf[64];
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    EXPECT_GT(n, 0);
  }
}

}  // namespace
}  // namespace kiv::vault
