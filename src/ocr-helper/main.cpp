// kiv-ocr <file>: the text of one image or PDF on standard output.
//
// Success: the parts (one per PDF page that gives one, or the whole image)
// joined by newlines, a final newline, nothing on standard error, status 0.
// Failure: nothing on standard output, one line on standard error, status 1.
// The daemon reads standard error as the failure's text, so the libraries'
// own chatter is switched off before anything runs.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "image.h"
#include "paths.h"
#include "pdf.h"
#include "quiet.h"
#include "recognizer.h"

namespace kiv::ocr {
namespace {

[[noreturn]] void fail(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

Outcome<std::vector<std::string>> parts_of(const std::string& arg) {
  const std::string shown = shown_path(arg);
  Recognizer recognizer;
  if (is_pdf(shown)) return pdf_parts(arg, shown, recognizer);
  auto pix = read_image(arg, shown);
  if (!pix) return std::unexpected(pix.error());
  auto text = recognizer.recognize(pix->get());
  if (!text) return std::unexpected(ocr_failed(shown, text.error()));
  return std::vector<std::string>{std::move(*text)};
}

// Everything at once, so that a failure part-way has printed nothing before.
bool write_all(const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace
}  // namespace kiv::ocr

int main(int argc, char** argv) {
  using namespace kiv::ocr;
  if (argc != 2) fail("usage: kiv-ocr <file>");
  silence_libraries();
  auto parts = parts_of(argv[1]);
  if (!parts) fail(parts.error().line);
  std::string out;
  for (size_t i = 0; i < parts->size(); ++i) {
    if (i > 0) out += '\n';
    out += (*parts)[i];
  }
  out += '\n';
  if (!write_all(out)) fail(std::string("kiv-ocr: write standard output: ") + std::strerror(errno));
  return 0;
}
