/*
 * Keeps one tesseract engine for the object's life and starts it at the first recognition. Both
 * overloads call ready, hand over their image, then let lines run the engine and collect the text,
 * so lines relies on an image being set. A failed start leaves initialised_ false, and the next
 * call tries again.
 */
#include "recognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace kiv::ocr {

Recognizer::Recognizer() : api_(std::make_unique<tesseract::TessBaseAPI>()) {}

Recognizer::~Recognizer() {
  if (initialised_) api_->End();
}

std::expected<void, std::string> Recognizer::ready() {
  if (initialised_) return {};
  // Tesseract's notes ("Estimating resolution as ...") would land on standard
  // error, which the daemon reads as the failure text.
  api_->SetVariable("debug_file", "/dev/null");
  if (api_->Init(nullptr, "eng") != 0) return std::unexpected("English recognition data not installed");
  initialised_ = true;
  return {};
}

std::expected<std::string, std::string> Recognizer::recognize(Pix* image) {
  if (auto r = ready(); !r) return std::unexpected(r.error());
  api_->SetImage(image);
  return lines();
}

std::expected<std::string, std::string> Recognizer::recognize(const GrayImage& image) {
  if (auto r = ready(); !r) return std::unexpected(r.error());
  // The 1 is bytes per pixel.
  api_->SetImage(image.data, image.width, image.height, 1, image.stride);
  // Has to follow SetImage, because the resolution applies to the image already set.
  if (image.dpi > 0) api_->SetSourceResolution(image.dpi);
  return lines();
}

std::expected<std::string, std::string> Recognizer::lines() {
  if (api_->Recognize(nullptr) != 0) return std::unexpected("recognition failed");
  std::string text;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (!it) return text;  // nothing on the page
  do {
    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    // In a do-while, continue jumps to the condition, so the iterator still advances.
    if (!raw) continue;
    std::string line(raw.get());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line;
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return text;
}

}  // namespace kiv::ocr
