// Switches off what leptonica and poppler would print on standard error.
#pragma once

namespace kiv::ocr {

void silence_libraries();

}  // namespace kiv::ocr
