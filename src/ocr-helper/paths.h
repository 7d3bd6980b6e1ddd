// The argument as kiv-ocr names and classifies it.
#pragma once

#include <string>

namespace kiv::ocr {

// The argument made absolute against the working folder, with "." and ".."
// resolved by name and no trailing "/" (the path of a file URL made from it).
std::string shown_path(const std::string& arg);

// Whether the last component's extension is "pdf" in any letter case.
bool is_pdf(const std::string& shown);

}  // namespace kiv::ocr
