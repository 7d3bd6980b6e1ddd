// Paths the file routes cannot serve: special files planted where a note, an
// attachment or a browsed file is expected, and names too long for a folder.
#include <sys/stat.h>
#include <unistd.h>

#include "base/id.h"
#include "server_fixture.h"
#include "tests/support/open_watch.h"

namespace kiv::api::testing_api {
namespace {

using kiv::testing::OpenWatch;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class UnservableFiles : public ServerTest {};

// Opening a fifo to read normally blocks until a writer appears, so a route that opened one could
// hang. Each route must refuse by the file's type alone.
TEST_F(UnservableFiles, FifosAreRefusedWithoutBeingOpened) {
  start();
  // SetUp makes the data and home folders but not this one, and mkfifo does not create parent
  // folders.
  fs::create_directories(notes / "attachments");
  const fs::path browsed = home / "pipe.txt";
  for (const fs::path& p : {browsed, notes / "attachments" / "pipe.png", notes / "pipe.md"})
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;

  // Both PUT bodies carry a base_etag in the form of a SHA-256 hash, so the 400 is not owed to a
  // missing field.
  const std::string put_file = R"({"content":"new","base_etag":")" + base::sha256_hex("old") + R"("})";
  const std::string put_note = R"({"content":"new","base_etag":")" + base::sha256_hex("") + R"("})";
  struct Case {
    std::string method, target, body;
    fs::path fifo;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/fs/file?path=" + browsed.string(), "", browsed, 400, "bad_request"},
      {"PUT", "/v1/fs/file?path=" + browsed.string(), put_file, browsed, 400, "bad_request"},
      {"GET", "/v1/attachments/pipe.png", "", notes / "attachments" / "pipe.png", 404, "not_found"},
      {"HEAD", "/v1/attachments/pipe.png", "", notes / "attachments" / "pipe.png", 404, ""},
      {"GET", "/v1/note?path=pipe.md", "", notes / "pipe.md", 400, "bad_request"},
      {"PUT", "/v1/note?path=pipe.md", put_note, notes / "pipe.md", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The watch must be in place before the request is sent, and each case gets a new one for its
    // own fifo.
    OpenWatch watch(c.fifo);
    auto r = apitest::request(port, {.method = c.method, .target = c.target, .body = c.body,
                                     .headers = {{"Authorization", "Bearer " + kToken}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    // A reply to HEAD has no body, so its case leaves the code empty and no JSON is parsed.
    if (!c.code.empty()) EXPECT_EQ(r->json()["error"]["code"], c.code) << r->body;
    EXPECT_FALSE(watch.opened());
    // Still a fifo: nothing was written in its place.
    EXPECT_TRUE(fs::is_fifo(c.fifo));
  }
}

TEST_F(UnservableFiles, AttachmentNamesTooLongForAFolder) {
  start();
  fs::create_directories(notes / "attachments");
  struct Case {
    std::string method;
    size_t length;
  };
  // Linux file names hold at most 255 bytes, so 256 is the first length that cannot exist. It must
  // give 400 and not a server error from the failed lookup.
  for (const Case& c : std::vector<Case>{{"GET", 256}, {"HEAD", 256}, {"GET", 4000}}) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.length));
    auto r = apitest::request(port, {.method = c.method, .target = "/v1/attachments/" + std::string(c.length, 'a'),
                                     .headers = {{"Authorization", "Bearer " + kToken}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 400) << r->body;
    if (c.method == "GET") EXPECT_EQ(r->json()["error"]["code"], "bad_request") << r->body;
  }
  // The longest name a folder holds is still looked up.
  auto longest = apitest::request(port, {.target = "/v1/attachments/" + std::string(255, 'a'),
                                         .headers = {{"Authorization", "Bearer " + kToken}}});
  ASSERT_TRUE(longest);
  // 404 instead of 400 shows that 255 bytes passed the length check and the file was merely
  // absent.
  EXPECT_EQ(longest->status, 404) << longest->body;
}

}  // namespace
}  // namespace kiv::api::testing_api
