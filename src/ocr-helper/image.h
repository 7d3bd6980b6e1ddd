// Reading an image file (PNG, JPEG, GIF, WebP, BMP, TIFF) into a leptonica
// picture, refusing pictures over the pixel budget before they are decoded.
#pragma once

#include <memory>
#include <string>

#include "failure.h"

struct Pix;

namespace kiv::ocr {

struct PixFree {
  void operator()(Pix* p) const;
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// `file` is opened as given; `shown` is the path the messages name.
Outcome<PixPtr> read_image(const std::string& file, const std::string& shown);

}  // namespace kiv::ocr
