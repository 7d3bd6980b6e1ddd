// Tiny PDF files written by hand for tests: pages with lines of text in a
// standard font, a gray picture filling the page, or both, so that tests
// need no binary fixtures; and pdftoppm's renderings of them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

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
  std::vector<std::string> lines{};  // shown top down in Helvetica
  double font_size = 36;
  Gray picture{};                    // drawn over the whole page when not empty
  double width = 612;              // the media box, in points
  double height = 792;
};

struct PdfOptions {
  // Encrypted with a password nobody knows.
  bool locked = false;
};

inline std::string make_pdf(const std::vector<PdfPage>& pages, PdfOptions options = {}) {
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
  std::string encrypt;
  if (options.locked) {
    // Owner and user keys that match no password: the empty one fails too.
    std::string key(64, 'a');
    int e = add("<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -4 >>");
    encrypt = " /Encrypt " + std::to_string(e) +
              " 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]";
  }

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
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root " + std::to_string(catalog) + " 0 R" +
         encrypt + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// pdftoppm's rendering of the first page of a PDF file at dpi: "-png" gives
// a PNG file's bytes, "-gray" a PGM's. Throws when pdftoppm fails.
inline std::string render_page(const std::filesystem::path& pdf, int dpi, const std::string& format) {
  TempDir tmp("kiv-ppm");
  auto r = base::run({.argv = {"pdftoppm", format, "-r", std::to_string(dpi), "-singlefile", pdf.string(),
                               (tmp.path / "page").string()},
                      .env = base::environ_list(),
                      .timeout = std::chrono::seconds(120)});
  if (!r || !r->ok()) throw std::runtime_error("pdftoppm failed for " + pdf.string());
  return read_file(tmp.path / (format == "-png" ? "page.png" : "page.pgm"));
}

// A page as a scanner gives it: the rendering of a PDF's first page in gray.
inline Gray render_gray(const std::filesystem::path& pdf, int dpi) {
  Gray g = read_pgm(render_page(pdf, dpi, "-gray"));
  if (g.samples.empty()) throw std::runtime_error("pdftoppm gave no gray picture for " + pdf.string());
  return g;
}

}  // namespace kiv::testing
