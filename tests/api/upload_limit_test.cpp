// An upload that passes the size limit is answered as soon as the byte past
// the limit arrives, while the client waits with the rest unsent.
#include "server_fixture.h"
#include "tests/support/raw_socket.h"

namespace kiv::api::testing_api {
namespace {

class UploadLimit : public ServerTest {};

TEST_F(UploadLimit, OneByteTooManyIsRefusedAtOnce) {
  start();
  const uint64_t over = static_cast<uint64_t>(vault::kMaxAttachmentBytes) + 1;
  struct Case {
    std::string what;
    std::string framing;  // the header that says how long the body is
  };
  const std::vector<Case> cases = {
      {"declared exactly", "Content-Length: " + std::to_string(over)},
      {"declared longer", "Content-Length: " + std::to_string(over + 10'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::RawSocket s(port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send("POST /v1/attachments?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                       kToken + "\r\n" + c.framing + "\r\n\r\n"));
    const std::string piece(1 << 20, 'q');
    uint64_t sent = 0;
    while (sent + piece.size() <= over) {
      ASSERT_TRUE(s.send(piece));
      sent += piece.size();
    }
    ASSERT_TRUE(s.send(std::string(over - sent, 'q')));
    // Far longer than the work takes, far shorter than the server's wait
    // for more of a body.
    std::string reply = s.read("\r\n\r\n", std::chrono::seconds(20));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
  }
}

}  // namespace
}  // namespace kiv::api::testing_api
