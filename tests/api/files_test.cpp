/*
 * Exercises the file and session diff routes over HTTP and compares the replies with what is
 * really on disk. Each test calls start() before its first request and builds its files below the
 * fixture's home or root folder. The steps within a test depend on each other: a folder, file or
 * session made by one request is what the next ones read, move or remove.
 */
#include "tests/support/git_repo.h"
#include "server_fixture.h"
#include "tests/support/files.h"

namespace kiv::api::testing_api {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;

// A query value, percent-encoded.
std::string q(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    // The loop variable is unsigned because isalnum is undefined for negative values and the shift
    // below needs an index of 0 to 15. A slash stays as it is, being allowed in a query.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: a space (0x20) becomes %20, and the two bytes of é become
      // %C3%A9.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST_F(ServerTest, FileRoutesUnderHome) {
  start();
  std::string h = home.string();
  // The same request is sent twice, before and after the folder is made: first 404, then 200.
  auto r = call("PUT", "/v1/fs/file?path=" + q(h + "/p/empty.txt"), msg({{"content", ""}, {"base_etag", ""}}));
  EXPECT_EQ(r.status, 404) << r.body;  // its folder does not exist
  EXPECT_EQ(call("POST", "/v1/fs/dir?path=" + q(h + "/p")).body, "{}\n");

  r = call("PUT", "/v1/fs/file?path=" + q(h + "/p/empty.txt"), msg({{"content", ""}, {"base_etag", ""}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["size"], 0);
  EXPECT_TRUE(fs::exists(home / "p/empty.txt"));

  r = call("GET", "/v1/fs/file?path=" + q(h + "/p/empty.txt"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["etag"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r.json()["path"], h + "/p/empty.txt");

  r = call("GET", "/v1/fs/tree?root=" + q(h + "/p"));
  ASSERT_EQ(r.status, 200);
  // The raw text is compared, not the parsed JSON, so the order of the keys and the final newline
  // are checked too. Entry paths are relative to the root asked for.
  EXPECT_EQ(r.body, R"({"root":")" + h + R"(/p","entries":[{"path":"empty.txt","dir":false}],"truncated":false})" "\n");

  EXPECT_EQ(call("POST", "/v1/fs/move?from=" + q(h + "/p/empty.txt") + "&to=" + q(h + "/p/moved.txt")).body, "{}\n");
  EXPECT_EQ(call("DELETE", "/v1/fs/file?path=" + q(h + "/p/moved.txt")).body, "{}\n");
  EXPECT_FALSE(fs::exists(home / "p/moved.txt"));

  // The explicit length keeps the leading NUL; as a C string this would be empty.
  write_file(home / "bin.dat", std::string("\0\1", 2));
  // Target of the PUT cases below. Each of them must be refused, so this file must never come to
  // exist, which the last check confirms.
  std::string file = "/v1/fs/file?path=" + q(h + "/p/a.txt");
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;  // code and message; only the code when it ends in a blank
  };
  // The NUL path is appended already encoded, since q() would turn its % into %25. The
  // 2097153-byte content is one byte over the limit named in its message; the far larger one is
  // checked by its code alone.
  const Case cases[] = {
      {"tree without root", "GET", "/v1/fs/tree", "", 400, "bad_request invalid path: \"\" is not an absolute path"},
      {"nul in the path", "GET", "/v1/fs/file?path=" + q(h) + "/a%00b", "", 400, "bad_request "},
      {"binary", "GET", "/v1/fs/file?path=" + q(h + "/bin.dat"), "", 415, "binary not a UTF-8 text file"},
      {"content missing", "PUT", file, R"({"base_etag":""})", 400, "bad_request content is required"},
      {"content null", "PUT", file, R"({"content":null})", 400, "bad_request content is required"},
      {"extra key", "PUT", file, R"({"content":"x","mode":"0777"})", 400, "bad_request "},
      {"over the limit", "PUT", file, msg({{"content", std::string(12583936, 'a')}}), 413, "too_large "},
      {"content too large", "PUT", file, msg({{"content", std::string(2097153, 'a')}}), 413,
       "too_large too large: over 2097152 bytes"},
      {"outside", "GET", "/v1/fs/file?path=/etc/hostname", "", 400,
       "bad_request invalid path: /etc/hostname is outside the home folder and every session folder"},
      {"root itself", "DELETE", "/v1/fs/file?path=" + q(h), "", 400, "bad_request invalid path: refusing to change " + h},
      {"unknown session", "GET", "/v1/sessions/nope/diff", "", 404, "not_found session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = call(c.method, c.target, c.body);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    // "bad_request " is cut to "bad_request" and compared with the code alone; an entry without
    // the final blank must match code and message in full.
    if (c.error.ends_with(' ')) {
      EXPECT_EQ(rep.json()["error"]["code"], c.error.substr(0, c.error.size() - 1));
    } else {
      EXPECT_EQ(error_of(rep), c.error);
    }
  }
  // The table can compare a whole message or none, so the fixed start of this one is checked by
  // sending the "extra key" request again.
  EXPECT_TRUE(call("PUT", file, R"({"content":"x","mode":"0777"})").json()["error"]["message"].get<std::string>().starts_with(
      "invalid JSON body: "));
  EXPECT_FALSE(fs::exists(home / "p/a.txt"));
}

// A folder outside the home folder is reachable exactly while a session
// uses it.
TEST_F(ServerTest, SessionFolderIsARootWhileTheSessionLasts) {
  start();
  fs::path work = root / "work";
  write_file(work / "f.txt", "hello\n");
  std::string target = "/v1/fs/file?path=" + q((work / "f.txt").string());
  // Expected word for word both before the session exists and after its removal, so the folder
  // must become unreachable again in the same way.
  std::string outside = "bad_request invalid path: " + (work / "f.txt").string() +
                        " is outside the home folder and every session folder";
  EXPECT_EQ(error_of(call("GET", target)), outside);

  auto r = call("POST", "/v1/sessions", msg({{"provider", "shell"}, {"cwd", work.string()}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.json()["id"];
  // Same request as before; the session's cwd is all that has changed.
  r = call("GET", target);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["content"], "hello\n");

  // Not a repository: the diff says so.
  r = call("GET", "/v1/sessions/" + id + "/diff");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "not_a_git_repo not a git repository: " + work.string());

  // Taken before the DELETE so that the test can wait on the session's end afterwards.
  auto s = mgr->Get(id);
  ASSERT_TRUE(s);
  // Two steps: this ends the session, and the later remove request makes the manager forget it.
  // The folder is expected to be out of reach only after both.
  ASSERT_EQ(call("DELETE", "/v1/sessions/" + id).status, 204);
  // Its tasks are done with the manager before it is forgotten.
  ASSERT_TRUE((*s)->ended->wait_for(30s));
  ASSERT_EQ(call("POST", "/v1/sessions/" + id + "/remove").status, 204);
  EXPECT_EQ(error_of(call("GET", target)), outside);
}

TEST_F(ServerTest, SessionDiff) {
  start();
  fs::path repo = root / "repo";
  fs::create_directories(repo);
  write_file(repo / "a.txt", "a\n");
  // The commit is the base of the diff, so it has to come before the edit below.
  ASSERT_EQ(kiv::testing::commit_folder(repo.string()), "");

  auto r = call("POST", "/v1/sessions", msg({{"provider", "shell"}, {"cwd", repo.string()}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = r.json()["id"];
  // Left uncommitted, and made after the session started, so the diff must reflect the files as
  // they are when asked for.
  write_file(repo / "a.txt", "b\n");
  r = call("GET", "/v1/sessions/" + id + "/diff");
  ASSERT_EQ(r.status, 200) << r.body;
  // One replaced line counts as one addition and one deletion.
  EXPECT_EQ(r.json()["files"], base::json::parse(R"([{"path":"a.txt","status":"modified","additions":1,"deletions":1}])"));
  // The reply gives the path with symlinks resolved, so the expected one is resolved too, in case
  // the test folder is reached through a link.
  EXPECT_EQ(r.json()["root"], fs::canonical(repo).string());
  // Only the changed lines are looked for, which leaves the patch's header lines open.
  EXPECT_NE(r.json()["patch"].get<std::string>().find("-a\n+b\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv::api::testing_api
