// Small files for the OCR helper's tests, written by the tests themselves:
// hand-made PDFs and the pictures pdftoppm renders from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

// An 8-bit gray picture, rows packed.
struct Gray {
  int width = 0;
  int height = 0;
  std::string pixels;
};

struct PdfPage {
  // Text shown with a 36-point Helvetica from the top left; may be blanks.
  std::optional<std::string> text{};
  // A picture filling the whole page, as a scanner would give it.
  std::optional<Gray> scan{};
  double width = 612, height = 792;  // media box in points
};

struct PdfOptions {
  // Encrypted with a password nobody knows.
  bool locked = false;
};

// A complete PDF file with a correct cross-reference table.
std::string make_pdf(const std::vector<PdfPage>& pages, PdfOptions options = {});

// pdftoppm's rendering of the first page of a PDF file: gray (PGM) or PNG.
Gray render_gray(const std::filesystem::path& pdf, int dpi);
std::string render_png(const std::filesystem::path& pdf, int dpi);

}  // namespace kiv::testing
