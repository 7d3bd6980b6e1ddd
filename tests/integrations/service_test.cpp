// The service's state file, its one request routine and its text helpers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "base/error.h"
#include "integrations/service.h"
#include "tests/integrations/fixture.h"
#include "tests/support/fake_http.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"

namespace kiv::integrations {
namespace {

using kiv::testing::FakeHTTP;
using kiv::testing::http_reply;
using kiv::testing::read_file;
using kiv::testing::write_file;

// Starts a separate service on each content of the state file. A missing file or unknown keys give
// a usable state; broken JSON or a known key of the wrong type makes New fail, so a damaged file
// is not taken for an empty one.
TEST_F(ServiceTest, StateFileIsReadOrStopsTheStart) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
    std::string drive_user;
  };
  const Case cases[] = {
      {"absent", nullptr, true, ""},
      {"empty object", "{}", true, ""},
      {"unknown keys", "{\"future\":[1,2],\"drive_user\":\"a@b\",\"Extra\":{}}", true, "a@b"},
      {"keys in another case", "{\"DRIVE_USER\":\"c@d\"}", true, "c@d"},
      {"truncated", "{\"drive_user\":\"a@", false, ""},
      {"wrong type", "{\"drive_user\":42}", false, ""},
      {"wrong nested type", "{\"docs\":{\"a.md\":{\"synced_at\":\"x\"}}}", false, ""},
      {"not an object", "[1]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "absent" case would depend on whatever file was there before it.
    std::filesystem::remove(data() + "/integrations.json");
    if (c.content) write_file(data() + "/integrations.json", c.content);
    auto s = Service::New(data(), secrets, *vault, nullptr);
    // The message is read only on failure, since a result that holds a service has no error to ask
    // for.
    ASSERT_EQ(bool(s), c.ok) << (s ? "" : s.error().message());
    if (!s) continue;
    State st = (*s)->state();
    EXPECT_EQ(st.drive_user, c.drive_user);
    EXPECT_TRUE(st.docs.empty());
    // Marks that were never set are distinct from an empty list: the optional has no value, and a
    // save writes it as null.
    EXPECT_FALSE(st.marks.has_value());
  }
}

TEST_F(ServiceTest, FirstSaveCreatesAPrivateFileInItsOwnBytes) {
  std::filesystem::remove_all(data());  // the folder too is made by the save
  open();
  // A change that does nothing still saves, which shows the bytes of a default state.
  ASSERT_TRUE(svc->changeState([](State&) {}));
  std::string path = data() + "/integrations.json";
  // "marks" and "docs" are written even when unset or empty, while the other keys are left out
  // until they hold something.
  EXPECT_EQ(read_file(path), "{\n  \"marks\": null,\n  \"docs\": {}\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions. Only the owner
  // may read or write the file, or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Key order of the record, maps ascending, optional keys left out when empty.
  ASSERT_TRUE(svc->changeState([](State& s) {
    s.drive_user = "me@x";
    s.marks = std::vector<std::string>{"", "a.md"};
    // Added before "a.md" to show that the order of insertion doesn't reach the file. The two
    // records also split the optional keys: this one has no error but v 1, the other has an error
    // and v 0, and each omits its empty one.
    s.docs["b.md"] = Doc{"d2", "u2", "e2", 2, "", 1};
    s.docs["a.md"] = Doc{"d1", "u1", "e1", 1, "boom", 0};
    s.calendars.push_back(CalAccount{"0123456789ab", "google", "c@x", 5});
    s.backup["n.md"] = Raw{"r1", "", "d1"};
  }));
  EXPECT_EQ(read_file(path),
            "{\n  \"drive_user\": \"me@x\",\n  \"calendars\": [\n    {\n      \"id\": \"0123456789ab\",\n"
            "      \"provider\": \"google\",\n      \"email\": \"c@x\",\n      \"added_at\": 5\n    }\n  ],\n"
            "  \"marks\": [\n    \"\",\n    \"a.md\"\n  ],\n  \"docs\": {\n    \"a.md\": {\n"
            "      \"doc_id\": \"d1\",\n      \"doc_url\": \"u1\",\n      \"etag\": \"e1\",\n"
            "      \"synced_at\": 1,\n      \"error\": \"boom\"\n    },\n    \"b.md\": {\n"
            "      \"doc_id\": \"d2\",\n      \"doc_url\": \"u2\",\n      \"etag\": \"e2\",\n"
            "      \"synced_at\": 2,\n      \"v\": 1\n    }\n  },\n  \"backup\": {\n    \"n.md\": {\n"
            "      \"id\": \"r1\",\n      \"doc\": \"d1\"\n    }\n  }\n}");
  // What was written reads back as the same state.
  open();
  // This state comes from the file alone, as open() has replaced the service that wrote it.
  State st2 = svc->state();
  EXPECT_EQ(st2.docs.at("a.md").error, "boom");
  EXPECT_EQ(st2.docs.at("b.md").v, 1);
  EXPECT_EQ(st2.calendars.at(0).email, "c@x");
  EXPECT_EQ(*st2.marks, (std::vector<std::string>{"", "a.md"}));
}

TEST_F(ServiceTest, AFailedSaveKeepsTheChangeForTheNext) {
  // The data folder replaced by a file: the save cannot create its file.
  std::filesystem::rename(data(), data() + ".away");
  // A path below a regular file fails with ENOTDIR for every user, whereas a folder without write
  // permission would not stop a test run as root.
  write_file(data(), "in the way");
  auto st = svc->changeState([](State& s) { s.drive_user = "kept@x"; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Not a directory"), std::string::npos) << st.error().message();
  // The change is applied in memory before the save and is not rolled back when the save fails;
  // the caller gets the error, and the state keeps the value.
  EXPECT_EQ(svc->state().drive_user, "kept@x");

  // The file has to go first, since a folder can't be renamed over a regular file.
  std::filesystem::remove(data());
  std::filesystem::rename(data() + ".away", data());
  // This call sets only drive_folder. Since each save writes the whole state, the change that
  // failed to reach the disk goes out with it.
  ASSERT_TRUE(svc->changeState([](State& s) { s.drive_folder = "f1"; }));
  open();
  EXPECT_EQ(svc->state().drive_user, "kept@x");
  EXPECT_EQ(svc->state().drive_folder, "f1");
}

// A save killed between its write and its rename leaves a whole copy of the
// state behind; every kill used to add one. The start removes exactly those
// and nothing that merely looks alike.
TEST_F(ServiceTest, StartRemovesTheTemporariesOfInterruptedSaves) {
  namespace fs = std::filesystem;
  // A real state file next to the leftovers, to show at the end that the sweep spares it.
  ASSERT_TRUE(svc->changeState([](State& s) { s.drive_user = "kept@x"; }));
  svc.reset();

  // The name a real save gives its temporary file, as its failed rename
  // reports it: the sweep must know the names the writer makes.
  fs::create_directories(data() + "/in-the-way.json/full");
  // The target is a folder with something in it, so the temporary file is written but can't be
  // renamed over it, and the error names the temporary's path.
  auto failed = base::WriteFile(data() + "/in-the-way.json", "{}", 0600);
  ASSERT_FALSE(failed);
  std::string msg = failed.error().message();
  size_t at = msg.find("/.in-the-way.json.");
  ASSERT_NE(at, std::string::npos) << msg;
  // Takes the name from after the slash up to the next space: "/.in-the-way.json.7.tmp " would
  // give ".in-the-way.json.7.tmp".
  std::string made = msg.substr(at + 1, msg.find(' ', at) - at - 1);
  EXPECT_TRUE(base::isWriteFileTemp(made, "in-the-way.json")) << made;
  fs::remove_all(data() + "/in-the-way.json");

  const std::string outside = (dir.path / "outside.json").string();
  write_file(outside, "not ours");
  struct Case {
    const char* name;
    bool removed;
  };
  // A leftover is the state file's name with a leading dot, then one to ten digits, then ".tmp" at
  // the very end. Seven and 1234567890 match; eleven digits, no digits or a letter among them
  // don't.
  const Case cases[] = {
      {".integrations.json.1234567890.tmp", true},
      {".integrations.json.7.tmp", true},
      {".integrations.json.12345678901.tmp", false},  // more digits than a save writes
      {".integrations.json..tmp", false},
      {".integrations.json.12a4.tmp", false},
      {".integrations.json.123.tmp.x", false},
      {"integrations.json.123.tmp", false},
      {".integrations.json.0123456789abcdef.tmp", false},  // another writer's pattern
      {".index.db.123.tmp", false},
      {".other.json.123.tmp", false},
  };
  // Each decoy is valid JSON with another user, so the check of drive_user below would also notice
  // if one were loaded as the state.
  for (const Case& c : cases) write_file(data() + "/" + c.name, "{\"drive_user\":\"old\"}");
  // A link and a folder of the swept pattern are not what a save leaves.
  fs::create_symlink(outside, data() + "/.integrations.json.555.tmp");
  fs::create_directory(data() + "/.integrations.json.556.tmp");

  // The sweep runs as part of starting the service.
  open();
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(data() + "/" + c.name), c.removed) << c.name;
  // is_symlink looks at the link itself, so it tells that the link survived; the next check tells
  // that its target did too.
  EXPECT_TRUE(fs::is_symlink(data() + "/.integrations.json.555.tmp"));
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_TRUE(fs::is_directory(data() + "/.integrations.json.556.tmp"));
  EXPECT_EQ(svc->state().drive_user, "kept@x");

  // A data folder that does not exist yet starts as before.
  svc.reset();
  fs::remove_all(data());
  open();
  EXPECT_EQ(svc->state().drive_user, "");
}

// The threads of this process, as the kernel lists them.
size_t threads() {
  // Each entry of /proc/self/task is one thread, the calling one included.
  size_t n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A thread that was joined may stay listed for a moment after the join.
bool threadsReach(size_t want) {
  // Polls every 5 ms and returns as soon as the count fits; the 30 seconds are spent only when it
  // never does.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (threads() == want) return true;
  // One last look, for a count reached during the final sleep.
  return threads() == want;
}

// Start begins the two background tasks and Stop ends and joins them; a
// second Stop, or one without Start, returns, and a Start after the Stop
// begins nothing.
TEST_F(ServiceTest, StopTwiceOrWithoutStartReturns) {
  // Counts are compared with this one rather than with fixed numbers, because the fixture may have
  // threads of its own.
  const size_t idle = threads();
  svc->Stop();
  svc->Stop();
  // The service above has been stopped and would begin nothing, so Start needs a fresh one.
  open();
  svc->Start();
  // No waiting here: a thread is listed once its creation returns, and only its end can lag.
  EXPECT_EQ(threads(), idle + 2);
  svc->Stop();
  EXPECT_TRUE(threadsReach(idle)) << threads();
  svc->Stop();
  svc->Start();
  EXPECT_EQ(threads(), idle);
  svc->Stop();
}

TEST_F(ServiceTest, SetGoogleOAuthAndTimeouts) {
  // One base address sets all three endpoints by appending their paths, and an empty one brings
  // back the defaults.
  svc->SetGoogleOAuth("http://127.0.0.1:9");
  EXPECT_EQ(svc->GoogleAuth, "http://127.0.0.1:9/o/oauth2/v2/auth");
  EXPECT_EQ(svc->GoogleToken, "http://127.0.0.1:9/token");
  EXPECT_EQ(svc->GoogleRevoke, "http://127.0.0.1:9/revoke");
  svc->SetGoogleOAuth("");
  EXPECT_EQ(svc->GoogleAuth, kDefaultGoogleAuth);
  EXPECT_EQ(svc->GoogleToken, kDefaultGoogleToken);
  EXPECT_EQ(svc->GoogleRevoke, kDefaultGoogleRevoke);

  using std::chrono::seconds;
  // Either argument can call for the long timeout. A body of up to 1048576 bytes gets 30 seconds
  // and one byte more gets 600; with kDocLimit as the reply limit even an empty body gets 600.
  EXPECT_EQ(svc->timeoutFor(2 << 20, kAPILimit), seconds(600));  // a 2 MiB upload
  EXPECT_EQ(svc->timeoutFor(10 << 10, kAPILimit), seconds(30));  // a 10 KiB request
  EXPECT_EQ(svc->timeoutFor(1048576, kAPILimit), seconds(30));
  EXPECT_EQ(svc->timeoutFor(1048577, kAPILimit), seconds(600));
  EXPECT_EQ(svc->timeoutFor(0, kDocLimit), seconds(600));
}

// --- send ---

class Send : public ServiceTest {
 protected:
  // Only the URL is set; the request's defaults make it a GET.
  base::Result<OutReply> get(const std::string& url, size_t limit) {
    OutRequest r;
    r.url = url;
    return svc->send(r, limit);
  }
  FakeHTTP server;
};

TEST_F(Send, ReadsUpToTheLimitAndNotOneByteMore) {
  server.reply(http_reply(200, "OK", "text/plain", std::string(1000, 'x')));
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999. The token in the
  // query must not turn up in the error, which names the host without port, path or query.
  auto r = get("http://" + server.addr() + "/a?token=SECRET", 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_EQ(r->content_type, "text/plain");

  r = get("http://" + server.addr() + "/a?token=SECRET", 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrUpstream));
  EXPECT_EQ(r.error().message(), "upstream error: 127.0.0.1 replied with more than 999 bytes");
}

TEST_F(Send, TransportFailuresNameMethodAndHostOnly) {
  uint16_t port = kiv::testing::free_port();  // nothing listens there
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/p?token=SECRET", 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrUpstream));
  // rfind with position 0 tests for a prefix; what follows is the transport's own text and is not
  // compared.
  EXPECT_EQ(r.error().message().rfind("upstream error: GET 127.0.0.1: ", 0), 0) << r.error().message();
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(r.error().message().find("/p"), std::string::npos);

  // A reply cut short mid-body is a failure, not a short document.
  server.reply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + std::string(100, 'x'));
  // The limit is above the 5000 bytes announced, so the failure can only come from the body ending
  // after 100.
  r = get("http://" + server.addr() + "/p", 10000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrUpstream)) << r.error().message();
}

TEST_F(Send, FollowsNoRedirectAndRefusesPlainHttpElsewhere) {
  server.reply("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto r = get("http://" + server.addr() + "/start", 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  // Following the redirect would have shown up as a second request to this server.
  EXPECT_EQ(server.requests().size(), 1u);

  for (std::string url : {"http://example.com/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(url);
    r = get(url, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrUpstream));
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// --- text helpers ---

TEST(Text, Redact) {
  std::vector<std::string> secrets = {"seven77", "eight888", ""};
  // Seven characters are too few to be redacted, eight are enough. Replacing very short secrets
  // would blot out ordinary text that happens to contain them.
  EXPECT_EQ(redact("a seven77 b eight888 c eight888", secrets), "a seven77 b [redacted] c [redacted]");
  EXPECT_EQ(redact("eight888eight888", secrets), "[redacted][redacted]");
}

TEST(Text, FirstLine) {
  struct Case {
    std::string in, want;
  };
  std::string u300 = std::string(299, 'a') + "\xc3\xa9";  // é spans bytes 300 and 301
  // Surrounding white space goes first, so a leading line break doesn't yield an empty line, and a
  // lone \r ends the line too. The limit is 300 bytes, not characters: a cut at 300 would split
  // the é, so it moves back to 299 before the ellipsis is added.
  const Case cases[] = {
      {"  first\nsecond", "first"},
      {"\r\n\tonly\r\n", "only"},
      {"a\rb", "a"},
      {"", ""},
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(400, 'x'), std::string(300, 'x') + "\u2026"},
      {u300 + "tail", std::string(299, 'a') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in.substr(0, 20);
}

TEST(Text, ReasonStripsEachKnownPrefixOnce) {
  struct Case {
    base::Error err;
    std::string want;
  };
  // The prefixes are tried once each in a fixed order: not connected, upstream error, bad request.
  // All three go when nested in that order; in "bad request: upstream error: x" the upstream one
  // has already had its turn and stays. A bare "upstream error" without colon and text is no
  // prefix.
  const Case cases[] = {
      {base::make_error(ErrUpstream, "Linear: refused"), "Linear: refused"},
      {base::make_error(ErrNotConnected, "Google Drive is not connected"), "Google Drive is not connected"},
      {base::make_error(ErrBadRequest, "bad request: twice"), "bad request: twice"},
      {base::Error("not connected: upstream error: bad request: x"), "x"},
      {base::Error("bad request: upstream error: x"), "upstream error: x"},
      {base::Error("plain failure"), "plain failure"},
      {base::Error("upstream error"), "upstream error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(c.err), c.want) << c.err.message();
}

TEST(Text, QueryEncoding) {
  // Keys come out sorted whatever order they went in. A space becomes "+", letters, digits and
  // "-_.~" stay, and other bytes are percent-encoded one by one, so the two bytes of é give
  // %C3%A9.
  EXPECT_EQ(encode_query({{"b", "x y"}, {"a", "A-z_0.~"}, {"c", "&=/+\xc3\xa9"}}),
            "a=A-z_0.~&b=x+y&c=%26%3D%2F%2B%C3%A9");
  EXPECT_EQ(encode_query({}), "");
  // Ids end up in request paths and inside quotes in Drive queries such as '<id>' in parents,
  // where a slash or a quote would change the meaning of the request. An empty id and one of 201
  // characters are refused too.
  EXPECT_TRUE(valid_drive_id("1AbC-_9"));
  EXPECT_FALSE(valid_drive_id(""));
  EXPECT_FALSE(valid_drive_id("a/b"));
  EXPECT_FALSE(valid_drive_id("a'b"));
  EXPECT_FALSE(valid_drive_id(std::string(201, 'a')));
}

}  // namespace
}  // namespace kiv::integrations
