// The text of a PDF, page by page: a page's own text layer where it holds
// more than blanks, else the recognised text of the page rendered in gray.
#pragma once

#include <string>
#include <vector>

#include "failure.h"
#include "recognizer.h"

namespace kiv::ocr {

// One part per page that gives one, in page order. `file` is opened as given;
// `shown` is the path the messages name.
Outcome<std::vector<std::string>> pdf_parts(const std::string& file, const std::string& shown,
                                            Recognizer& recognizer);

}  // namespace kiv::ocr
