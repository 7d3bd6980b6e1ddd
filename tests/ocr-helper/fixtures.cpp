/*
 * Writes PDF files byte by byte in memory and turns PDFs on disk into pictures by running
 * pdftoppm. make_pdf first gathers the numbered object bodies, then writes them in order, noting
 * the byte offset of each for the cross-reference table. Both render functions go through one
 * helper that has the tool write into a temporary folder and reads the result back; the gray one
 * then parses that result into a Gray. A failed run or an unexpected gray picture throws
 * std::runtime_error.
 */
#include "tests/ocr-helper/fixtures.h"

#include <sstream>
#include <stdexcept>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kiv::testing {

namespace {

// Six significant digits, so 612 gives "612"; from a million on the stream turns to exponent form,
// which PDF numbers do not have.
std::string num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// PDF literal string: parentheses and backslashes escaped.
std::string literal(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// /Length counts the data alone, not the line break before endstream.
std::string stream(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

}  // namespace

std::string make_pdf(const std::vector<PdfPage>& pages, PdfOptions options) {
  // Objects 1 catalog, 2 page tree, 3 font; then per page: page, content and
  // its picture when it has one; the encryption dictionary last.
  std::vector<std::string> objects(3);
  std::string kids;
  for (const auto& p : pages) {
    // Object numbers start at 1, so the first page is 4, its content 5 and its picture 6.
    int page_no = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page_no) + " 0 R ";
    std::string content, xobjects;
    if (p.scan) {
      // An image is drawn in a unit square; the matrix stretches it over the page, and q/Q keep
      // that scaling away from the text.
      content += "q " + num(p.width) + " 0 0 " + num(p.height) + " 0 0 cm /Im1 Do Q\n";
      xobjects = " /XObject << /Im1 " + std::to_string(page_no + 2) + " 0 R >>";
    }
    // Drawn after the scan, so on top of it; on a 792-point page the baseline is at 684.
    if (p.text) content += "BT /F1 36 Tf 72 " + num(p.height - 108) + " Td " + literal(*p.text) + " Tj ET\n";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(p.width) + " " + num(p.height) +
                      "] /Resources << /Font << /F1 3 0 R >>" + xobjects + " >> /Contents " +
                      std::to_string(page_no + 1) + " 0 R >>");
    objects.push_back(stream("", content));
    if (p.scan)
      objects.push_back(stream("/Type /XObject /Subtype /Image /Width " + std::to_string(p.scan->width) +
                                   " /Height " + std::to_string(p.scan->height) +
                                   " /ColorSpace /DeviceGray /BitsPerComponent 8",
                               p.scan->pixels));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::string trailer_extra;
  if (options.locked) {
    // Owner and user keys that match no password: the empty one fails too.
    std::string key(64, 'a');
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -4 >>");
    // Pushed last, so its number is the object count: 6 for one page without a scan.
    trailer_extra = " /Encrypt " + std::to_string(objects.size()) +
                    " 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]";
  }

  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[21];
    // Each entry must be exactly 20 bytes, as readers find entries by position; the 21st holds the
    // terminating null.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

namespace {

std::string pdftoppm(const std::filesystem::path& pdf, int dpi, const std::string& format) {
  TempDir tmp("kiv-ocr-ppm");
  // -singlefile keeps the page number out of the output name, which the read below relies on.
  auto r = base::run({.argv = {"pdftoppm", format, "-r", std::to_string(dpi), "-singlefile", pdf.string(),
                               (tmp.path / "page").string()},
                      .env = base::environ_list()});
  if (!r || !r->ok()) throw std::runtime_error("pdftoppm failed for " + pdf.string());
  return read_file(tmp.path / (format == "-png" ? "page.png" : "page.pgm"));
}

}  // namespace

Gray render_gray(const std::filesystem::path& pdf, int dpi) {
  std::string pgm = pdftoppm(pdf, dpi, "-gray");
  // "P5\n<width> <height>\n255\n" and the rows.
  std::istringstream in(pgm);
  std::string magic;
  Gray g;
  int maxval = 0;
  in >> magic >> g.width >> g.height >> maxval;
  // Takes the single white-space byte after 255. Skipping with >> could swallow pixels whose
  // values look like white space.
  in.get();
  if (magic != "P5" || maxval != 255 || !in) throw std::runtime_error("unexpected pdftoppm output");
  g.pixels = pgm.substr(static_cast<size_t>(in.tellg()));
  // An exact match: surplus bytes fail as well as missing ones.
  if (g.pixels.size() != static_cast<size_t>(g.width) * g.height) throw std::runtime_error("short PGM");
  return g;
}

std::string render_png(const std::filesystem::path& pdf, int dpi) { return pdftoppm(pdf, dpi, "-png"); }

}  // namespace kiv::testing
