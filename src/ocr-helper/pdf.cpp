/*
 * Walks the pages in order, taking a page's text layer or, where that is blank, rendering the page
 * and passing the image to the recognizer. The caller's one recognizer serves the whole document.
 * A page that cannot be created or rendered adds no part, whereas a failed recognition ends the
 * call and drops the parts gathered so far.
 */
#include "pdf.h"

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <memory>
#include <optional>

#include "budget.h"

namespace kiv::ocr {

namespace {

// White space and line ends as Unicode counts them (UTF-16 code units).
bool blank(unsigned short c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// False for an empty layer as well, which sends the page to recognition.
bool has_text(const poppler::ustring& s) {
  for (unsigned short c : s)
    if (!blank(c)) return true;
  return false;
}

// The page's recognised text; nullopt when the page renders to no image.
Outcome<std::optional<std::string>> scanned(const poppler::page& page, const std::string& shown,
                                            Recognizer& recognizer) {
  poppler::rectf box = page.page_rect(poppler::media_box);
  // The box is in points. One of 14400 x 14400 is 200 inches square and gets 50 dpi, giving 10000
  // x 10000 pixels.
  double dpi = page_dpi(box.width(), box.height());
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hint(poppler::page_renderer::antialiasing);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
  poppler::image img = renderer.render_page(&page, dpi, dpi);
  if (!img.is_valid()) return std::nullopt;
  // Borrows img's pixels, so img must live until recognize returns.
  GrayImage gray{reinterpret_cast<const unsigned char*>(img.const_data()), img.width(), img.height(),
                 img.bytes_per_row(), static_cast<int>(std::lround(dpi))};
  auto text = recognizer.recognize(gray);
  if (!text) return std::unexpected(ocr_failed(shown, text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Outcome<std::vector<std::string>> pdf_parts(const std::string& file, const std::string& shown,
                                            Recognizer& recognizer) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file));
  if (!doc || doc->is_locked()) return std::unexpected(Failure{"cannot open PDF " + shown});
  std::vector<std::string> parts;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::ustring layer = page->text();
    // Poppler ends every page's text with a form feed, its page separator;
    // that is not text of the page.
    if (!layer.empty() && layer.back() == 0x0C) layer.pop_back();
    if (has_text(layer)) {
      poppler::byte_array utf8 = layer.to_utf8();
      parts.emplace_back(utf8.begin(), utf8.end());
      continue;
    }
    auto text = scanned(*page, shown, recognizer);
    if (!text) return std::unexpected(text.error());
    // Only nullopt is skipped: an image on which no line was found still adds an empty part.
    if (*text) parts.push_back(std::move(**text));
  }
  return parts;
}

}  // namespace kiv::ocr
