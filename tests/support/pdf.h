// Tiny PDF files written by hand for tests: pages with lines of text in a
// standard font, a gray picture filling the page, or both, so that tests
// need no binary fixtures.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kiv::testing {

// An 8-bit gray picture, as `pdftoppm -gray` writes it (PGM, "P5").
struct Gray {
  int width = 0;
  int height = 0;
  std::string samples;  // width * height bytes, rows top first
};

// Reads a binary PGM; an empty picture when the text is not one.
inline Gray read_pgm(const std::string& pgm) {
  Gray g;
  int maxval = 0, consumed = 0;
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &g.width, &g.height, &maxval, &consumed) != 3 || maxval != 255)
    return {};
  size_t start = static_cast<size_t>(consumed) + 1;  // one white-space byte ends the header
  size_t n = static_cast<size_t>(g.width) * static_cast<size_t>(g.height);
  if (pgm.size() < start + n) return {};
  g.samples = pgm.substr(start, n);
  return g;
}

struct PdfPage {
  std::vector<std::string> lines;  // shown top down in Helvetica
  double font_size = 36;
  Gray picture;                    // drawn over the whole page when not empty
  double width = 612;              // the media box, in points
  double height = 792;
};

inline std::string make_pdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objs;  // bodies of objects 1..n
  auto add = [&](std::string body) {
    objs.push_back(std::move(body));
    return static_cast<int>(objs.size());
  };
  auto num = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return std::string(b);
  };
  int catalog = add("");
  int pages_obj = add("");
  int font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string kids;
  for (const auto& p : pages) {
    std::string content, resources = "/Font << /F1 " + std::to_string(font) + " 0 R >>";
    if (!p.picture.samples.empty()) {
      int img = add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(p.picture.width) + " /Height " +
                    std::to_string(p.picture.height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                    std::to_string(p.picture.samples.size()) + " >>\nstream\n" + p.picture.samples +
                    "\nendstream");
      resources += " /XObject << /Im1 " + std::to_string(img) + " 0 R >>";
      content += "q " + num(p.width) + " 0 0 " + num(p.height) + " 0 0 cm /Im1 Do Q\n";
    }
    if (!p.lines.empty()) {
      content += "BT /F1 " + num(p.font_size) + " Tf " + num(p.font_size * 1.3) + " TL 36 " +
                 num(p.height - 36 - p.font_size) + " Td\n";
      for (const auto& l : p.lines) {
        std::string esc;
        for (char c : l) {
          if (c == '(' || c == ')' || c == '\\') esc += '\\';
          esc += c;
        }
        content += "(" + esc + ") Tj T*\n";
      }
      content += "ET\n";
    }
    int stream = add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    int page = add("<< /Type /Page /Parent " + std::to_string(pages_obj) + " 0 R /MediaBox [0 0 " + num(p.width) +
                   " " + num(p.height) + "] /Resources << " + resources + " >> /Contents " +
                   std::to_string(stream) + " 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  objs[catalog - 1] = "<< /Type /Catalog /Pages " + std::to_string(pages_obj) + " 0 R >>";
  objs[pages_obj - 1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";

  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char b[32];
    std::snprintf(b, sizeof b, "%010zu 00000 n \n", off);
    out += b;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root " + std::to_string(catalog) +
         " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace kiv::testing
