// An upload that passes the size limit is refused without being taken: at
// once when its length is announced, else as soon as the byte past the
// limit arrives, while the client waits with the rest unsent.
#include <fmt/format.h>

#include "server_fixture.h"
#include "tests/support/raw_socket.h"

namespace kiv::api::testing_api {
namespace {

class UploadLimit : public ServerTest {
 protected:
  std::string head(const std::string& framing) {
    return "POST /v1/attachments?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
           "\r\n" + framing + "\r\n\r\n";
  }
  // The reply's JSON body, once the whole of it is in.
  static std::string error_body(kiv::testing::RawSocket& s) {
    std::string reply = s.read("}}\n");
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? reply : reply.substr(at + 4);
  }
};

// A client that announces too much, waiting for 100 Continue or not, was
// invited and made to send all of it before the refusal.
TEST_F(UploadLimit, AnnouncedLengthPastTheLimitIsRefusedBeforeTheBody) {
  start();
  const uint64_t over = static_cast<uint64_t>(vault::kMaxAttachmentBytes) + 1;
  const std::string refusal =
      R"({"error":{"code":"too_large","message":"too large: an attachment is at most 50 MB"}})";
  struct Case {
    std::string what;
    std::string framing;
  };
  const std::vector<Case> cases = {
      {"one byte over, waiting to be invited", "Expect: 100-continue\r\nContent-Length: " + std::to_string(over)},
      {"60 MiB, waiting to be invited", "Expect: 100-continue\r\nContent-Length: 62914560"},
      {"one byte over, not waiting", "Content-Length: " + std::to_string(over)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::RawSocket s(port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(head(c.framing)));
    std::string reply = s.read("\r\n\r\n", std::chrono::seconds(20));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
    EXPECT_EQ(error_body(s), refusal + "\n");
    EXPECT_TRUE(s.closed_by_peer(std::chrono::seconds(20)));
  }
  // Exactly the limit is invited.
  kiv::testing::RawSocket s(port);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.send(head("Expect: 100-continue\r\nContent-Length: " + std::to_string(over - 1))));
  EXPECT_TRUE(s.read("\r\n\r\n").starts_with("HTTP/1.1 100 "));
}

TEST_F(UploadLimit, OneByteTooManyIsRefusedAtOnce) {
  start();
  const uint64_t over = static_cast<uint64_t>(vault::kMaxAttachmentBytes) + 1;
  // Without a length only the count of what arrives can tell.
  kiv::testing::RawSocket s(port);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.send(head("Transfer-Encoding: chunked")));
  const std::string piece(1 << 20, 'q');
  auto chunk = [](std::string_view data) {
    return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
  };
  uint64_t sent = 0;
  while (sent + piece.size() <= over) {
    ASSERT_TRUE(s.send(chunk(piece)));
    sent += piece.size();
  }
  ASSERT_TRUE(s.send(chunk(std::string(over - sent, 'q'))));
  // Far longer than the work takes, far shorter than the server's wait
  // for more of a body.
  std::string reply = s.read("\r\n\r\n", std::chrono::seconds(20));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
}

}  // namespace
}  // namespace kiv::api::testing_api
