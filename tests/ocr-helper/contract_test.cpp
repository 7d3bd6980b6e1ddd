// The built kiv-ocr from the outside: argv in; standard output, standard error
// and exit status out, over small files the tests write themselves.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/pdf.h"
#include "tests/support/temp_dir.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Words only the scanned page carries; tesseract reads them reliably at the
// sizes used here.
const std::vector<std::string> kScanWords = {"PELICAN", "HARBOUR"};

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs kiv-ocr with args in dir, with `env` added to the environment; as the
// unprivileged user "nobody" when `as_nobody` (the tests run as root, which
// reads any file).
Ran run_ocr(std::vector<std::string> args, const fs::path& dir, bool as_nobody = false,
            const std::vector<std::string>& env = {}) {
  base::RunSpec spec;
  if (as_nobody) spec.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  spec.argv.push_back(KIV_OCR_BIN);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  // Tesseract's worker threads spin while they wait; on a loaded machine one
  // thread finishes far sooner.
  spec.env.push_back("OMP_THREAD_LIMIT=1");
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.dir = dir.string();
  spec.timeout = 120s;
  Ran r;
  auto res = base::run(spec);
  if (!res) {
    r.err = res.error().message();
    return r;
  }
  r.code = res->timed_out ? -2 : res->code;
  r.out = res->out;
  r.err = res->err;
  return r;
}

// A PNG whose header announces width x height, with no pixel data.
std::string png_header_only(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type_and_data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : type_and_data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<uint32_t>(type_and_data.size() - 4)) + type_and_data + be32(~crc);
  };
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR" + be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IEND");
}

// The files every case reads, written once: rendering and recognition are
// the slow part.
class KivOcr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir("kiv-ocr");
    const fs::path& d = tmp_->path;
    // The scan: a text page as pdftoppm renders it in gray.
    write_file(d / "src" / "words.pdf", make_pdf({{.lines = {"PELICAN HARBOUR"}}}));
    write_file(d / "src" / "nothing.pdf", make_pdf({{}}));
    Gray scan = render_gray(d / "src" / "words.pdf", 100);

    write_file(d / "text.pdf", make_pdf({{.lines = {"Hello ledger"}}}));
    write_file(d / "two.pdf", make_pdf({{.lines = {"Hello ledger"}}, {.picture = scan}}));
    write_file(d / "X.PDF", read_file(d / "text.pdf"));
    write_file(d / "two.bin", read_file(d / "two.pdf"));
    write_file(d / "blanks.pdf", make_pdf({{.lines = {"   "}, .picture = scan}}));
    write_file(d / "nopages.pdf", make_pdf({}));
    write_file(d / "locked.pdf", make_pdf({{.lines = {"Hello ledger"}}}, {.locked = true}));
    write_file(d / "bad.pdf", "this is not a PDF\n");
    write_file(d / "scan.png", render_page(d / "src" / "words.pdf", 100, "-png"));
    write_file(d / "scan.txt", read_file(d / "scan.png"));
    write_file(d / "blank.png", render_page(d / "src" / "nothing.pdf", 100, "-png"));
    write_file(d / "huge.png", png_header_only(20000, 20000));
    write_file(d / "empty.png", "");
    fs::create_directories(d / "folder.pdf");
    fs::create_directories(d / "folder");
    // Readable by root only, in a folder everyone may enter.
    write_file(d / "secret.png", read_file(d / "scan.png"));
    write_file(d / "secret.pdf", read_file(d / "two.pdf"));
    fs::permissions(d / "secret.png", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(d / "secret.pdf", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static fs::path dir() { return tmp_->path; }
  static std::string abs(const std::string& name) { return (tmp_->path / name).string(); }

  static TempDir* tmp_;
};
TempDir* KivOcr::tmp_ = nullptr;

TEST_F(KivOcr, Contract) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out;                // exact when `words` is empty
    std::vector<std::string> words;  // else: out must hold these and end in a newline
    std::string err;
    bool as_nobody = false;
    std::vector<std::string> env = {};
  };
  const std::string usage = "usage: kiv-ocr <file>\n";
  std::vector<Case> cases = {
      {"no argument", {}, 1, "", {}, usage},
      {"two arguments", {abs("text.pdf"), abs("text.pdf")}, 1, "", {}, usage},
      // The layer's own line end stays: text layers are not trimmed.
      {"text layer", {abs("text.pdf")}, 0, "Hello ledger\n\n", {}, ""},
      {"extension in capitals", {abs("X.PDF")}, 0, "Hello ledger\n\n", {}, ""},
      {"text page then scanned page", {abs("two.pdf")}, 0, "", {"Hello ledger\n\n", "PELICAN", "HARBOUR"}, ""},
      {"blank text layer is recognised", {"blanks.pdf"}, 0, "", kScanWords, ""},
      {"no pages", {abs("nopages.pdf")}, 0, "\n", {}, ""},
      {"image", {abs("scan.png")}, 0, "", kScanWords, ""},
      {"image whatever its extension", {"scan.txt"}, 0, "", kScanWords, ""},
      {"image without text", {abs("blank.png")}, 0, "\n", {}, ""},
      {"garbage PDF", {abs("bad.pdf")}, 1, "", {}, "cannot open PDF " + abs("bad.pdf") + "\n"},
      {"relative garbage PDF", {"./sub/../bad.pdf"}, 1, "", {}, "cannot open PDF " + abs("bad.pdf") + "\n"},
      {"locked PDF", {abs("locked.pdf")}, 1, "", {}, "cannot open PDF " + abs("locked.pdf") + "\n"},
      {"missing PDF", {"gone.pdf"}, 1, "", {}, "cannot open PDF " + abs("gone.pdf") + "\n"},
      {"folder named .pdf", {"folder.pdf/"}, 1, "", {}, "cannot open PDF " + abs("folder.pdf") + "\n"},
      {"PDF read as an image", {"two.bin"}, 1, "", {}, "ocr failed for " + abs("two.bin") + ": not a readable image\n"},
      {"empty file", {"empty.png"}, 1, "", {}, "ocr failed for " + abs("empty.png") + ": not a readable image\n"},
      {"missing image", {"gone.png"}, 1, "", {}, "ocr failed for " + abs("gone.png") + ": No such file or directory\n"},
      {"folder", {"folder"}, 1, "", {}, "ocr failed for " + abs("folder") + ": Is a directory\n"},
      {"empty argument", {""}, 1, "", {}, "ocr failed for " + dir().string() + ": No such file or directory\n"},
      {"header over the pixel budget", {"huge.png"}, 1, "", {},
       "ocr failed for " + abs("huge.png") + ": image too large (20000x20000)\n"},
      {"unreadable image", {abs("secret.png")}, 1, "", {}, "ocr failed for " + abs("secret.png") + ": Permission denied\n", true},
      {"no English recognition data", {"scan.png"}, 1, "", {},
       "ocr failed for " + abs("scan.png") + ": English recognition data not installed\n", false,
       {"TESSDATA_PREFIX=" + abs("folder")}},
      {"unreadable PDF", {abs("secret.pdf")}, 1, "", {}, "cannot open PDF " + abs("secret.pdf") + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run_ocr(c.args, dir(), c.as_nobody, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    if (c.words.empty()) {
      EXPECT_EQ(r.out, c.out);
      continue;
    }
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    for (const auto& w : c.words) EXPECT_NE(r.out.find(w), std::string::npos) << "missing " << w << " in " << r.out;
  }
}

// A page box of 200 by 200 inches would be 829 megapixels at twice its size;
// it is rendered smaller instead, still readable, in bounded memory.
TEST_F(KivOcr, HugePageFitsThePixelBudget) {
  write_file(dir() / "poster.pdf", make_pdf({{.picture = render_gray(dir() / "src" / "words.pdf", 100), .width = 14400, .height = 14400}}));
  Ran r = run_ocr({"poster.pdf"}, dir());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  for (const auto& w : kScanWords) EXPECT_NE(r.out.find(w), std::string::npos) << "missing " << w << " in " << r.out;
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  EXPECT_LT(ru.ru_maxrss, 1L << 20) << "peak kilobytes of the largest child";
}

}  // namespace
}  // namespace kiv::testing
