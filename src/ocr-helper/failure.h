// How kiv-ocr reports a failure: one line for standard error, nothing on
// standard output, exit status 1.
#pragma once

#include <expected>
#include <string>

namespace kiv::ocr {

struct Failure {
  std::string line;  // without its newline
};

template <class T>
using Outcome = std::expected<T, Failure>;

// "ocr failed for <path>: <description>".
inline Failure ocr_failed(const std::string& path, const std::string& description) {
  return Failure{"ocr failed for " + path + ": " + description};
}

}  // namespace kiv::ocr
