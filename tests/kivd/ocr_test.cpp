// Scanned PDFs through the built daemon: with --ocr-helper naming the built
// kiv-ocr, a page that is only a picture of words becomes searchable; the
// default engine reads the text layer alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/kivd/harness.h"
#include "tests/support/files.h"
#include "tests/support/pdf.h"

namespace kiv::testing {
namespace {

// One word per page: "LEDGER" in the text layer of the first, "PELICAN" in
// nothing but the picture that fills the second.
std::string twoPagePdf(const fs::path& dir) {
  write_file(dir / "words.pdf", make_pdf({{.lines = {"PELICAN HARBOUR"}, .font_size = 48}}));
  Gray scan = render_gray(dir / "words.pdf", 100);
  return make_pdf({{.lines = {"LEDGER"}}, {.picture = scan}});
}

int hits(const Sandbox& sb, const std::string& word, std::string* where) {
  auto got = http(sb.addr, "GET", "/v1/search?q=" + word, token_of(sb));
  auto v = base::parse_first_value(got.body);
  if (!v || !(*v)["hits"].is_array()) return -1;
  if (!(*v)["hits"].empty()) *where = (*v)["hits"][0].value("where", "");
  return static_cast<int>((*v)["hits"].size());
}

TEST(KivdOcr, HelperMakesTheScannedPageSearchable) {
  struct Case {
    bool helper;
    int scannedHits;  // of the word only the picture holds
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper ? "kiv-ocr" : "default engine");
    Sandbox sb;
    std::vector<std::string> args = sb.dirs();
    if (c.helper) args.insert(args.end(), {"--ocr-helper", KIV_OCR_BIN});
    Daemon d(sb, args);
    ASSERT_TRUE(d.wait_for("listening on")) << d.err();
    WsClient ws(sb.addr);
    ASSERT_TRUE(ws.ok());
    ws.send({{"t", "hello"}, {"token", token_of(sb)}, {"client_id", "c"}});
    ASSERT_EQ(ws.read_until("welcome").opcode, 1);

    auto up = raw_http(sb.addr, [&] {
      std::string pdf = twoPagePdf(sb.root);
      return "POST /v1/attachments?name=scan.pdf HTTP/1.1\r\nHost: " + sb.addr +
             "\r\nConnection: close\r\nAuthorization: Bearer " + token_of(sb) +
             "\r\nContent-Type: application/pdf\r\nContent-Length: " + std::to_string(pdf.size()) + "\r\n\r\n" +
             pdf;
    }());
    ASSERT_EQ(up.status, 200) << up.body;
    std::string name = base::parse_first_value(up.body)->value("name", "");
    base::json note = {{"content", "Scan\n\n![[" + name + "]]\n"}};
    auto put = http(sb.addr, "PUT", "/v1/note?path=scan.md", token_of(sb), note.dump());
    ASSERT_EQ(put.status, 200) << put.body;

    auto m = ws.read_until("ocr", 120s);
    ASSERT_EQ(m.opcode, 1) << d.err();
    auto ocr = base::parse_first_value(m.payload);
    ASSERT_TRUE(ocr);
    EXPECT_EQ((*ocr)["name"], name);
    EXPECT_EQ((*ocr)["status"], "done") << m.payload;

    std::string where;
    EXPECT_EQ(hits(sb, "ledger", &where), 1);
    EXPECT_EQ(where, "ocr");
    where.clear();
    EXPECT_EQ(hits(sb, "pelican", &where), c.scannedHits);
    if (c.scannedHits) {
      EXPECT_EQ(where, "ocr");
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
  }
}

}  // namespace
}  // namespace kiv::testing
