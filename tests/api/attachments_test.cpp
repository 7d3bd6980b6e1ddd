/*
 * Drives the attachment routes over loopback connections: upload, download and the token that lets
 * a download go without the daemon token. Server tests call start() first, upload through the
 * fixture's helpers, and compare the replies with what lies under notes/attachments. Raw sockets
 * take the place of the HTTP helper where a client has to stop in the middle of a body. The token
 * store and the authorization decision are also tested directly, with a clock and a token check
 * supplied by the test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "api/att_tokens.h"
#include "api/gate.h"
#include "api/serve_file.h"
#include "base/id.h"
#include "server_fixture.h"
#include "tests/support/files.h"
#include "tests/support/pdf.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_dir.h"

namespace kiv::api::testing_api {
namespace {

using namespace std::string_literals;
using kiv::testing::read_file;
using kiv::testing::write_file;

// The s suffix keeps the embedded zero bytes, at which a plain C string would end. The header is 8
// + 4 + 4 = 16 bytes, and 284 of filler make 300, the total that the range cases below count with.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + std::string(284, '\7');  // 300 bytes

// Names of the temporary files that uploads write before they are stored. With the error_code a
// directory that can't be opened gives an empty list instead of an exception, so empty also covers
// a directory that does not exist yet.
std::vector<std::string> uploads_left(const fs::path& notes) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(notes / "attachments", ec))
    if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path().filename().string());
  return out;
}

// Sends a request head and part of its body, then goes.
void send_and_vanish(uint16_t port, const std::string& head, size_t body_bytes) {
  // The head may announce more than body_bytes, so that closing the socket cuts the body short.
  // ASSERT leaves this helper only; the calling test goes on.
  int fd = kiv::testing::dial_loopback(port);
  ASSERT_GE(fd, 0);
  std::string wire = head + std::string(body_bytes, 'z');
  size_t off = 0;
  while (off < wire.size()) {
    // send() may take part of the buffer, hence the offset. MSG_NOSIGNAL turns a connection closed
    // by the server into an error return; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    // An early close by the server is an acceptable outcome here, so it ends the loop without
    // failing the test.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

class AttachmentsTest : public ServerTest {
 protected:
  // The name goes into the query string as it is, so it must need no escaping. A failed request is
  // recorded as a test failure and answered with a default reply, which lets the caller's own
  // checks still run.
  apitest::HttpReply upload(const std::string& name, const std::string& body, bool chunked = false) {
    apitest::HttpReq r{.method = "POST", .target = "/v1/attachments?name=" + name, .body = body,
                       .headers = {{"Authorization", "Bearer " + kToken}}, .chunked = chunked};
    auto reply = apitest::request(port, r, 120s);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : apitest::HttpReply{};
  }
  // Adds no Authorization header of its own: a test passes auth() where it wants the daemon token,
  // and leaves it out to try a query token or none.
  apitest::HttpReply fetch(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string method = "GET") {
    auto reply = apitest::request(port, {.method = method, .target = target, .headers = std::move(headers)});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : apitest::HttpReply{};
  }
  static std::pair<std::string, std::string> auth() { return {"Authorization", "Bearer " + kToken}; }
};

TEST_F(AttachmentsTest, UploadAnswersTheStoredName) {
  start();
  // The stored name comes from the content, not from the client: the stem "Scan" is dropped, and
  // of the sent name only the extension survives, in lower case.
  std::string name = base::sha256_hex(kPNG) + ".png";
  auto a = upload("Scan.PNG", kPNG);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"name":")" + name + R"(","markdown":"![[)" + name +
                        R"(]]","kind":"image","duplicate":false})" + "\n");
  // Chunked, and with a 100-continue: the same bytes, stored once.
  auto b = upload("again.png", kPNG, true);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json()["duplicate"], true);
  auto c = apitest::request(port, {.method = "POST", .target = "/v1/attachments", .body = kPNG,
                                   .headers = {auth(), {"Expect", "100-continue"}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200) << c->body;
  EXPECT_EQ(c->json()["name"], name);  // no name: sniffed
  EXPECT_EQ(read_file(notes / "attachments" / name), kPNG);

  // Zero bytes are a valid upload. With no name and nothing to sniff, the stored name is the bare
  // hash without an extension, and the markdown is a plain link, not an embed with "!".
  auto empty = upload("", "");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json()["kind"], "other");
  EXPECT_EQ(empty.json()["markdown"], "[[" + base::sha256_hex("") + "]]");

  auto anon = apitest::request(port, {.method = "POST", .target = "/v1/attachments", .body = kPNG});
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST_F(AttachmentsTest, SizeLimitAndVanishingClientsLeaveNoTemporaryFile) {
  start();
  // The exact limit is stored (the vault's own tests); one byte more is
  // refused, and the connection is not used again.
  auto over = upload("bigger.bin", std::string(static_cast<size_t>(vault::kMaxAttachmentBytes) + 1, 'q'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["error"]["code"], "too_large");
  EXPECT_EQ(over.json()["error"]["message"], "too large: an attachment is at most 50 MB");
  EXPECT_EQ(over.header("connection"), "close");
  // The refused upload must have removed its temporary file by the time its reply is read, so
  // there is no waiting here, unlike with the vanished clients below.
  EXPECT_TRUE(uploads_left(notes).empty());

  // A client that goes mid-body, once before and once after the server
  // began to read.
  std::string head = "POST /v1/attachments?name=cut.png HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     kToken + "\r\nContent-Length: 10000000\r\n\r\n";
  // Both calls announce 10,000,000 bytes; the first sends none of them, the second 3,000,000.
  send_and_vanish(port, head, 0);
  send_and_vanish(port, head, 3000000);
  // The server notices a closed connection in its own time, so the cleanup is polled for.
  EXPECT_TRUE(eventually([&] { return uploads_left(notes).empty(); }, 30s));
  // The server is still there for the next one.
  EXPECT_EQ(upload("small.png", kPNG).status, 200);
}

// A shutdown must not wait for a client that is still sending.
TEST_F(AttachmentsTest, ShutdownEndsAnUploadInProgress) {
  start();
  int fd = kiv::testing::dial_loopback(port);
  ASSERT_GE(fd, 0);
  // 200,000 of the announced 10,000,000 bytes are sent, so the server is left waiting for another
  // 9,800,000.
  std::string wire = "POST /v1/attachments?name=slow.png HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     kToken + "\r\nContent-Length: 10000000\r\n\r\n" + std::string(200000, 's');
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  // The temporary file proves that the upload is under way. Without this wait the shutdown could
  // come before the request was taken up, and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return !uploads_left(notes).empty(); }, 30s));
  // The socket stays open until the checks are done, so the upload has to be ended by the server
  // and not by the client's close.
  EXPECT_TRUE(server->Shutdown(5s));
  EXPECT_TRUE(eventually([&] { return uploads_left(notes).empty(); }, 30s));
  ::close(fd);
}

TEST(AttachmentTokens, LiveForTenMinutesAndPrunedOnlyOnIssue) {
  AttTokens t;
  auto now = AttTokens::Clock::now();
  // The store reads the time through this hook. It captures now by reference, so moving the
  // variable moves the store's clock.
  t.now = [&] { return now; };
  auto first = t.issue();
  EXPECT_EQ(first.token.size(), 64u);
  // The expiry is given in milliseconds since the clock's epoch, 600 seconds after the issue.
  EXPECT_EQ(first.expires_at,
            std::chrono::duration_cast<std::chrono::milliseconds>((now + 600s).time_since_epoch()).count());
  now += 599s;
  EXPECT_TRUE(t.ok(first.token));
  EXPECT_TRUE(t.ok(first.token));  // not used up
  EXPECT_FALSE(t.ok(""));
  // 63 of the 64 characters: a part of a live token is not enough.
  EXPECT_FALSE(t.ok(first.token.substr(1)));
  // 599 + 2 = 601 seconds after the issue, one past the lifetime.
  now += 2s;
  EXPECT_FALSE(t.ok(first.token));
  EXPECT_EQ(t.count(), 1u);  // checking removes nothing
  auto second = t.issue();
  EXPECT_EQ(t.count(), 1u);  // the expired one went
  EXPECT_TRUE(t.ok(second.token));
  EXPECT_NE(first.token, second.token);
}

TEST(FileAuthed, HeaderOrLiveQueryToken) {
  const std::string daemon = "d41d8cd98f00b204e9800998ecf8427e";
  auto live = [](std::string_view t) { return t == "live"; };
  struct Case {
    std::string authorization, query;
    bool want;
  };
  // The daemon token is accepted with the exact prefix "Bearer " or bare; "bearer" in lower case
  // does not count as the prefix. An empty token fails in the header as well as in the query.
  const std::vector<Case> cases = {
      {"Bearer " + daemon, "", true},
      {daemon, "", true},
      {"Bearer wrong", "token=live", true},  // a wrong header does not spoil a live token
      {"Bearer wrong", "token=dead", false},
      {"Bearer ", "", false},
      {"Bearer ", "token=", false},
      {"", "token=live&token=dead", true},  // the first value counts
      {"", "token=dead&token=live", false},
      {"bearer " + daemon, "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    // An empty authorization in a case stands for a request without the header, not for a header
    // with an empty value.
    if (!c.authorization.empty()) r.headers.emplace_back("authorization", c.authorization);
    r.query = c.query;
    EXPECT_EQ(fileAuthed(r, daemon, live), c.want) << c.authorization << " ? " << c.query;
  }
}

TEST_F(AttachmentsTest, DownloadWithRangesConditionsAndTokens) {
  start();
  std::string name = upload("pic.png", kPNG).json()["name"];
  // Neither the extension nor the content tells a type, so the download below has to fall back to
  // application/octet-stream.
  std::string odd = upload("data.zzqx", "opaque bytes").json()["name"];
  write_file(notes / "attachments" / (name + ".ocr.txt"), "recognised words");
  // Two entries with picture names that are not regular files. Opening a FIFO for reading normally
  // blocks until a writer comes, so the server must turn it down without waiting on it; both are
  // expected to answer 404.
  fs::create_directories(notes / "attachments" / "dir.png");
  ASSERT_EQ(::mkfifo((notes / "attachments" / "fifo.png").c_str(), 0644), 0);
  const std::string url = "/v1/attachments/" + name;

  auto whole = fetch(url, {auth()});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, kPNG);
  EXPECT_EQ(whole.header("content-type"), "image/png");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  // Sent back below as the condition's date. The file is not written again, so it must count as
  // unchanged.
  std::string modified = whole.header("last-modified");
  ASSERT_FALSE(modified.empty());

  const std::string k416 = "416 Requested Range Not Satisfiable\n";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string range;  // Content-Range
    std::string body;
  };
  // Ranges are inclusive and counted on 300 bytes: "-10" starts at 300 - 10 = 290, and an end of
  // 1000 is clipped to 299. A bad range in bytes gives 416, but an unknown unit is ignored. The
  // overlapping pair would add up to 600 bytes, more than the file, so the whole file is sent. An
  // If-Range that does not match also drops the range.
  const std::vector<Case> cases = {
      {"first 100", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/300", kPNG.substr(0, 100)},
      {"last 10", {{"Range", "bytes=-10"}}, 206, "bytes 290-299/300", kPNG.substr(290)},
      {"open end", {{"Range", "bytes=295-"}}, 206, "bytes 295-299/300", kPNG.substr(295)},
      {"end clipped", {{"Range", "bytes=290-1000"}}, 206, "bytes 290-299/300", kPNG.substr(290)},
      {"beyond", {{"Range", "bytes=300-"}}, 416, "bytes */300", k416},
      {"malformed", {{"Range", "bytes=9-1"}}, 416, "bytes */300", k416},
      {"not a number", {{"Range", "bytes=a-b"}}, 416, "bytes */300", k416},
      {"other unit", {{"Range", "lines=1-2"}}, 200, "", kPNG},
      {"overlapping", {{"Range", "bytes=0-299,0-299"}}, 200, "", kPNG},
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 200, "", kPNG},
      {"unmodified since", {{"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 412, "", "412 Precondition Failed\n"},
      {"if-range same", {{"Range", "bytes=0-9"}, {"If-Range", modified}}, 206, "bytes 0-9/300", kPNG.substr(0, 10)},
      {"if-range older", {{"Range", "bytes=0-9"}, {"If-Range", "Thu, 01 Jan 1998 00:00:00 GMT"}}, 200, "", kPNG},
      {"if-range etag", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200, "", kPNG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = c.headers;
    h.push_back(auth());
    auto r = fetch(url, h);
    EXPECT_EQ(r.status, c.status);
    // An empty range in a case means that the reply must carry no Content-Range.
    EXPECT_EQ(r.header("content-range"), c.range);
    EXPECT_EQ(r.body, c.body);
    // Both headers are required on the 304, 412 and 416 replies as well as on the ones that carry
    // the picture.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("content-security-policy"), "sandbox");
  }

  auto two = fetch(url, {auth(), {"Range", "bytes=0-9, 20-29"}});
  ASSERT_EQ(two.status, 206);
  std::string type = two.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The server picks the boundary, so it is read from the header before the expected body can be
  // put together.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.body, "--" + boundary + "\r\nContent-Type: image/png\r\nContent-Range: bytes 0-9/300\r\n\r\n" +
                          kPNG.substr(0, 10) + "\r\n--" + boundary +
                          "\r\nContent-Type: image/png\r\nContent-Range: bytes 20-29/300\r\n\r\n" +
                          kPNG.substr(20, 10) + "\r\n--" + boundary + "--\r\n");
  // The length covers the boundaries and part headers too, not just the 20 bytes of picture data.
  EXPECT_EQ(two.header("content-length"), std::to_string(two.body.size()));

  auto head = fetch(url, {auth()}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "300");
  EXPECT_EQ(head.body, "");

  auto opaque = fetch("/v1/attachments/" + odd, {auth()});
  EXPECT_EQ(opaque.header("content-type"), "application/octet-stream");
  EXPECT_EQ(opaque.header("x-content-type-options"), "nosniff");
  auto text = fetch(url + ".ocr.txt", {auth()});
  EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "recognised words");

  struct Refusal {
    std::string target;
    int status;
  };
  // Names with an encoded slash or the temporary-file prefix are refused as malformed with 400,
  // whether or not such a file exists. A well-formed name without a regular file behind it gives
  // 404.
  for (const auto& c : std::vector<Refusal>{{"/v1/attachments/..%2Findex.db", 400},
                                            {"/v1/attachments/a%2Fb.png", 400},
                                            {"/v1/attachments/.upload-0123456789abcdef", 400},
                                            {"/v1/attachments/" + std::string(64, 'e') + ".png", 404},
                                            {"/v1/attachments/dir.png", 404},
                                            {"/v1/attachments/fifo.png", 404}}) {
    auto r = fetch(c.target, {auth()});
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
  }

  // Tokens, on the server's clock.
  auto now = AttTokens::Clock::now();
  // The server calls the clock from its own threads while the test moves it, so both sides take
  // this lock.
  std::mutex clock_mu;
  server->attachment_tokens().now = [&] {
    std::lock_guard lk(clock_mu);
    return now;
  };
  auto anon = fetch(url);
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.json()["error"]["code"], "unauthorized");
  auto issued = apitest::send(port, "POST", "/v1/attachments/token", "", kToken);
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200);
  std::string token = issued->json()["token"];
  {
    std::lock_guard lk(clock_mu);
    now += 599s;
  }
  EXPECT_EQ(fetch(url + "?token=" + token).status, 200);
  // The same token opens a second file, so it is not tied to one name, and the wrong header beside
  // it does no harm.
  EXPECT_EQ(fetch("/v1/attachments/" + odd + "?token=" + token, {{"Authorization", "Bearer nope"}}).status, 200);
  {
    std::lock_guard lk(clock_mu);
    now += 2s;
  }
  EXPECT_EQ(fetch(url + "?token=" + token).status, 401);
  // The reverse also holds: an expired query token does not spoil a good header.
  EXPECT_EQ(fetch(url + "?token=" + token, {auth()}).status, 200);
}

// The real engine end to end: a picture of words uploaded over HTTP is
// recognised, announced on the WebSocket, and found by search.
TEST_F(AttachmentsTest, TesseractMakesAnUploadedPictureSearchable) {
  kiv::testing::TempDir t{"kivpng"};
  // The picture is made by rendering a PDF page with large type, so no image file has to be kept
  // with the tests.
  write_file(t.path / "words.pdf", kiv::testing::make_pdf({{.lines = {"KIVD ZEBRA", "QUOKKA"}, .font_size = 48}}));
  std::string png = kiv::testing::render_page(t.path / "words.pdf", 100, "-png");
  ASSERT_TRUE(png.starts_with("\x89PNG"));

  // Set before start(), so that the server comes up with the real engine.
  ocr = std::make_shared<vault::Tesseract>();
  start();
  // Joined before the upload, or the announcement could go out with nobody listening.
  auto ws = joined("viewer");
  ASSERT_TRUE(ws);
  auto up = upload("words.png", png);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string name = up.json()["name"];
  // The note embeds the picture. Search reports this note's path for words found in the picture,
  // so without the note there would be no scan.md to find.
  auto note = call("PUT", "/v1/note?path=scan.md", msg({{"content", "Scan\n\n![[" + name + "]]\n"}}));
  ASSERT_EQ(note.status, 200) << note.body;

  auto m = ws->read_until("ocr", nullptr, 120s);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)["name"], name);
  EXPECT_EQ((*m)["status"], "done") << (*m).dump();
  // The note's own text does not contain "zebra", so the hit can come only from the recognised
  // words. The picture has it in capitals: the search ignores case.
  auto hits = call("GET", "/v1/search?q=zebra");
  ASSERT_EQ(hits.json()["hits"].size(), 1u) << hits.body;
  EXPECT_EQ(hits.json()["hits"][0]["where"], "ocr");
  EXPECT_EQ(hits.json()["hits"][0]["path"], "scan.md");
}

}  // namespace
}  // namespace kiv::api::testing_api
