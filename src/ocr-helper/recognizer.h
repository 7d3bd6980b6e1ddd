// Text recognition of one image at a time with tesseract, set up for English
// on first use, so that a PDF whose pages all carry text never loads the
// recognition data.
#pragma once

#include <memory>
#include <string>

#include "failure.h"

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace kiv::ocr {

// An 8-bit gray image in memory, rows `stride` bytes apart.
struct GrayImage {
  const unsigned char* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  int dpi = 0;  // 0: unknown
};

class Recognizer {
 public:
  Recognizer();
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // The text lines of the image in reading order, each without its line end,
  // empty lines left out, joined by single newlines. On failure the
  // description for "ocr failed for" (the caller names the file).
  std::expected<std::string, std::string> recognize(Pix* image);
  std::expected<std::string, std::string> recognize(const GrayImage& image);

 private:
  std::expected<void, std::string> ready();
  std::expected<std::string, std::string> lines();

  std::unique_ptr<tesseract::TessBaseAPI> api_;
  bool initialised_ = false;
};

}  // namespace kiv::ocr
