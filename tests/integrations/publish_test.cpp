// Publishing marked notes as Google Docs and backing them up, against a
// temporary vault, an in-memory secret store and the fake Drive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/byte_source.h"
#include "base/json.h"
#include "tests/integrations/fixture.h"
#include "tests/support/fake_drive.h"
#include "tests/support/files.h"
#include "vault/vault.h"

namespace kiv::integrations {
namespace {

namespace fs = std::filesystem;
using kiv::testing::FakeDrive;
using kiv::testing::FakeGoogle;
using kiv::testing::form_values;
using kiv::testing::Recorded;

// Adds a fake Drive and vault helpers to the service fixture. The tests save and mark notes, run a
// pass with SyncOnce or the loop, and then compare three views: the requests google saw, the files
// drive holds and the state the service stored.
class Publishing : public ServiceTest {
 protected:
  // Creates or edits a note. The current Etag is passed as the base of the save, or "" when the
  // note does not exist yet. Returns the new Etag, which tests compare with the one stored after
  // an upload, or "" if the save failed.
  std::string save(const std::string& path, const std::string& content) {
    std::string base;
    if (auto n = vault->Note(path)) base = n->Etag;
    auto n = vault->Save(path, content, base);
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->Etag : "";
  }
  // Returns the name the vault stored the attachment under. Tests build their links from that name
  // and not from the one they asked for.
  std::string attach(const std::string& bytes, const std::string& name = "p.png") {
    base::StringSource src(bytes);
    auto up = vault->SaveAttachment(name, src);
    EXPECT_TRUE(up) << up.error().message();
    return up ? up->Name : "";
  }
  void connected() {
    auto st = signIn();
    ASSERT_TRUE(st) << st.error().message();
  }
  // A state without a mark list reads as an empty list.
  std::vector<std::string> marks() { return svc->state().marks.value_or(std::vector<std::string>{}); }
  // The requests that reached Drive's file endpoints.
  std::vector<Recorded> fileRequests() {
    std::vector<Recorded> out;
    for (auto& r : google.seen())
      if (r.path().starts_with("/drive/v3/files") || r.path().starts_with("/upload/")) out.push_back(r);
    return out;
  }
  // Waits up to 10 s for the condition.
  template <class F>
  bool eventually(F f) {
    // The real steady clock is used because the fixture's now moves only when a test changes it.
    // The condition is tried before the deadline is looked at, so it runs at least once.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The base fixture is built before this member and destroyed after it, so google outlives the
  // fake Drive that uses it.
  FakeDrive drive{google};
};

TEST_F(Publishing, MarkingPathsAndTheirErrors) {
  save("a/one.md", "# One\n");
  save("a/b/two.md", "# Two\n");
  save("top.md", "# Top\n");
  // A folder that exists on disk but holds no note, to show that existence alone does not make a
  // folder markable.
  fs::create_directories(dir.path / "notes" / "empty");

  // The marks column is filled only for accepted paths. After a refusal the list must equal that
  // of the last accepted row, which proves that a refused path changes nothing. Blanks around a
  // path and slashes at its end are dropped, so " a/b// " is stored as "a/b", while a leading or
  // doubled inner slash is refused.
  struct Case {
    std::string path;
    std::string error;  // "" when the mark is taken
    std::vector<std::string> marks;
  } adds[] = {
      {"a/", "", {"a"}},
      {" a/b// ", "", {"a", "a/b"}},
      {"top.md", "", {"a", "a/b", "top.md"}},
      {"a/", "", {"a", "a/b", "top.md"}},  // once only
      {"/a", "invalid path: \"/a\" is not a note path or vault folder", {}},
      {"a//b", "invalid path: \"a//b\" is not a note path or vault folder", {}},
      {"a/./b", "invalid path: \"a/./b\" is not a note path or vault folder", {}},
      {"a/../top", "invalid path: \"a/../top\" is not a note path or vault folder", {}},
      {".git", "invalid path: \".git\" is not a note path or vault folder", {}},
      {"/", "invalid path: \"/\" is not a note path or vault folder", {}},
      {"empty", "not found: no notes under empty/", {}},
      {"no/such", "not found: no notes under no/such/", {}},
      {"missing.md", "not found", {}},
      {"/top.md", "invalid path", {}},
  };
  std::vector<std::string> want;
  for (const auto& c : adds) {
    auto r = svc->Mark({c.path}, true);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      want = c.marks;
    } else {
      ASSERT_FALSE(r) << c.path;
      // Only the start of the message is compared, so a row may give just the kind of error.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.path << ": " << r.error().message();
    }
    EXPECT_EQ(marks(), want) << c.path;
  }
  EXPECT_FALSE(svc->PublishAll());

  auto none = svc->Mark({}, true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrBadRequest));
  EXPECT_EQ(none.error().message(), "bad request: paths is required");

  // The whole vault, then removals: invalid paths remove nothing (not the
  // whole-vault mark either); a mark of a deleted note can go.
  save("gone.md", "# Gone\n");
  // The empty path is the mark for the whole vault, unlike "/", which was refused above. It sits
  // beside the other marks and does not replace them.
  ASSERT_TRUE(svc->Mark({"", "gone.md"}, true));
  EXPECT_TRUE(svc->PublishAll());
  ASSERT_TRUE(vault->Delete("gone.md"));
  // Removal goes by exact path: taking away "a" keeps "a/b". An invalid path is no error here, as
  // it was when adding, and the call succeeds without a change.
  struct Removal {
    std::string path;
    std::vector<std::string> marks;
  } removals[] = {
      {"/a", {"", "a", "a/b", "gone.md", "top.md"}},
      {"/", {"", "a", "a/b", "gone.md", "top.md"}},
      {"a/", {"", "a/b", "gone.md", "top.md"}},
      {"gone.md", {"", "a/b", "top.md"}},
      {"", {"a/b", "top.md"}},
  };
  for (const auto& c : removals) {
    ASSERT_TRUE(svc->Mark({c.path}, false)) << c.path;
    EXPECT_EQ(marks(), c.marks) << c.path;
  }
  EXPECT_FALSE(svc->PublishAll());
  // Kept across a restart.
  open();
  EXPECT_EQ(marks(), (std::vector<std::string>{"a/b", "top.md"}));
}

TEST_F(Publishing, WithoutSignInNothingIsSentAndTheRowsSayWhy) {
  save("a/one.md", "# One\n");
  save("gone.md", "# Gone\n");
  // Both notes must exist when they are marked, so gone.md is deleted only afterwards.
  auto rows = svc->Mark({"a", "gone.md"}, true);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(vault->Delete("gone.md"));
  svc->SyncOnce();
  EXPECT_TRUE(google.seen().empty());
  auto status = svc->PublishStatus();
  ASSERT_TRUE(status);
  // The folder mark is expanded to the note under it, while the deleted note keeps a row of its
  // own. Its row tells of the missing note and not of the missing connection.
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].path, "a/one.md");
  EXPECT_EQ((*status)[0].error, "Google Drive is not connected");
  EXPECT_EQ((*status)[1].path, "gone.md");
  EXPECT_EQ((*status)[1].error, "note not found");
  // Compared as text, which also pins the order of the keys.
  EXPECT_EQ(base::dump(base::ordered_json((*status)[0])),
            R"({"path":"a/one.md","doc_url":"","synced_at":0,"error":"Google Drive is not connected"})");
}

TEST_F(Publishing, PassesUploadOnlyWhatChanged) {
  connected();
  std::string pic = attach("\x89PNG\r\n\x1a\nxyz");
  // The front matter and the picture link tell the two uploads apart: the Doc gets converted text
  // without front matter, the backup gets these bytes unchanged.
  std::string content = "---\ntitle: One\n---\n# One\n\nSee ![[" + pic + "]]\n";
  std::string etag = save("a/one.md", content);
  std::string title = vault->Note("a/one.md")->Title;
  ASSERT_TRUE(svc->Mark({"a"}, true));
  svc->SyncOnce();

  auto exports = drive.named("KIV export");
  auto backups = drive.named("Vault backup");
  ASSERT_EQ(exports.size(), 1u);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].parents, std::vector<std::string>{exports[0].id});
  // The backup folder was looked for inside the export folder first.
  auto lists = google.seen("GET /drive/v3/files");
  // A single list request, and it asks for the backup folder, so the export folder was made
  // without a search.
  ASSERT_EQ(lists.size(), 1u);
  auto q = form_values(lists[0].query());
  EXPECT_EQ(q["q"], "name = 'Vault backup' and mimeType = 'application/vnd.google-apps.folder' and trashed = false and '" +
                        exports[0].id + "' in parents");
  EXPECT_EQ(q["orderBy"], "createdTime");
  EXPECT_EQ(q["fields"], "files(id)");

  auto docs = drive.named(title);
  ASSERT_EQ(docs.size(), 1u);
  auto uploads = google.seen("POST /upload/drive/v3/files");
  // The order matters: the note's backup carries the Doc's id in its properties, so the Doc has to
  // be made first.
  ASSERT_EQ(uploads.size(), 3u);  // the Doc, the note's backup, the picture's backup
  EXPECT_EQ(uploads[0].query(), "uploadType=multipart&fields=id,webViewLink");
  EXPECT_TRUE(uploads[0].header("content-type").starts_with("multipart/related; boundary=")) << uploads[0].header("content-type");
  auto doc = FakeDrive::parts(uploads[0]);
  EXPECT_EQ(doc.meta_type, "application/json; charset=UTF-8");
  EXPECT_EQ(doc.meta, R"({"mimeType":"application/vnd.google-apps.document","name":")" + title + R"(","parents":[")" +
                          exports[0].id + R"("]})");
  EXPECT_EQ(doc.content_type, "text/markdown");
  // The expected text comes from the same conversion the service uses. The next check spells out
  // its beginning, so that a mistake in the conversion cannot hide on both sides.
  EXPECT_EQ(doc.content, docMarkdown(content, [this](std::string_view n) { return vault->OpenAttachment(n); }));
  EXPECT_TRUE(doc.content.starts_with("# One\n\nSee ![][picture1]\n\n[picture1]: <data:image/png;base64,")) << doc.content;

  auto noteBackup = drive.named("a/one.md");
  ASSERT_EQ(noteBackup.size(), 1u);
  EXPECT_EQ(noteBackup[0].content, content);
  EXPECT_EQ(noteBackup[0].parents, std::vector<std::string>{backups[0].id});
  EXPECT_EQ(noteBackup[0].props["doc"], docs[0].id);
  auto picBackup = drive.named("attachments/" + pic);
  ASSERT_EQ(picBackup.size(), 1u);
  EXPECT_EQ(picBackup[0].content, "\x89PNG\r\n\x1a\nxyz");
  // A picture belongs to no Doc. Reading a property that is absent gives "" as well, so this holds
  // whether it is empty or left out.
  EXPECT_EQ(picBackup[0].props["doc"], "");
  EXPECT_EQ(FakeDrive::parts(uploads[2]).content_type, "application/octet-stream");

  State st = svc->state();
  Doc d = st.docs["a/one.md"];
  EXPECT_EQ(d.doc_id, docs[0].id);
  EXPECT_EQ(d.doc_url, "https://drive.example/" + docs[0].id);
  // The stored etag is the note's own at the time of the upload.
  EXPECT_EQ(d.etag, etag);
  EXPECT_EQ(d.synced_at, now);
  EXPECT_EQ(d.v, 1);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(st.drive_folder, exports[0].id);
  EXPECT_EQ(st.backup_folder, backups[0].id);
  EXPECT_EQ(st.backup["a/one.md"].id, noteBackup[0].id);
  EXPECT_EQ(st.backup["a/one.md"].etag, etag);
  EXPECT_EQ(st.backup["a/one.md"].doc, docs[0].id);
  EXPECT_EQ(st.backup["attachments/" + pic].id, picBackup[0].id);
  auto rows = svc->PublishStatus();
  ASSERT_TRUE(rows);
  EXPECT_EQ(base::dump(base::ordered_json(*rows)),
            R"([{"path":"a/one.md","doc_url":"https://drive.example/)" + docs[0].id + R"(","synced_at":)" +
                std::to_string(now) + R"(,"error":""}])");

  // Nothing changed: nothing is sent.
  size_t before = google.seen().size();
  svc->SyncOnce();
  EXPECT_EQ(google.seen().size(), before);

  // An edit updates the same Doc and the same backup file.
  now += 1000;
  // The clock has moved by a second, so synced_at can show below that the Doc was stamped again.
  // This edit also drops the picture link.
  std::string edited = "# One\n\nedited\n";
  etag = save("a/one.md", edited);
  svc->SyncOnce();
  auto patches = google.seen("PATCH /upload/drive/v3/files/" + docs[0].id);
  ASSERT_EQ(patches.size(), 1u);
  // An update sends the name alone, without parents, so it does not ask for the Doc to be moved.
  EXPECT_EQ(FakeDrive::parts(patches[0]).meta, R"({"name":")" + vault->Note("a/one.md")->Title + R"("})");
  EXPECT_EQ(FakeDrive::parts(patches[0]).content, "# One\n\nedited\n");
  EXPECT_EQ(google.seen("PATCH /upload/drive/v3/files/" + noteBackup[0].id).size(), 1u);
  // Still 3 creations: the edit went out as two updates, one for the Doc and one for its backup.
  EXPECT_EQ(google.seen("POST /upload/drive/v3/files").size(), 3u);
  EXPECT_EQ(drive.file(noteBackup[0].id).content, edited);
  EXPECT_EQ(svc->state().docs["a/one.md"].etag, etag);
  EXPECT_EQ(svc->state().docs["a/one.md"].synced_at, now);

  // The Doc deleted in Drive: the update answers 404 and a new Doc is made
  // in the export folder; the backup file then names the new Doc.
  drive.remove(docs[0].id);
  save("a/one.md", "# One\n\nagain\n");
  svc->SyncOnce();
  uploads = google.seen("POST /upload/drive/v3/files");
  // Only the new Doc is created. The backup file still exists, so it is updated in place and keeps
  // its id.
  ASSERT_EQ(uploads.size(), 4u);
  auto remade = FakeDrive::parts(uploads[3]);
  EXPECT_NE(remade.meta.find("\"parents\":[\"" + exports[0].id + "\"]"), std::string::npos) << remade.meta;
  std::string newDoc = svc->state().docs["a/one.md"].doc_id;
  EXPECT_NE(newDoc, docs[0].id);
  EXPECT_EQ(drive.file(noteBackup[0].id).props["doc"], newDoc);
  EXPECT_EQ(drive.named("a/one.md").size(), 1u);
}

TEST_F(Publishing, OldConversionsAndMissingBackupRecords) {
  connected();
  std::string pic = attach("\x89PNG\r\n\x1a\nq");
  // Front matter but no picture: this is the note whose prepared text stays the same between
  // versions.
  save("plain.md", "---\ntags: [x]\n---\n# Plain\n\ntext\n");
  save("pic.md", "# Pic\n\n![[" + pic + "]]\n");
  ASSERT_TRUE(svc->Mark({"plain.md", "pic.md"}, true));
  svc->SyncOnce();
  State st = svc->state();
  std::string plainDoc = st.docs["plain.md"].doc_id, picDoc = st.docs["pic.md"].doc_id;

  // Docs of version 0: the one whose preparation gives the same text only
  // changes its version; the one with a picture is converted again.
  ASSERT_TRUE(svc->changeState([](State& s) {
    s.docs["plain.md"].v = 0;
    s.docs["pic.md"].v = 0;
  }));
  size_t before = google.seen().size();
  svc->SyncOnce();
  EXPECT_TRUE(google.seen("PATCH /upload/drive/v3/files/" + plainDoc).empty());
  EXPECT_EQ(google.seen("PATCH /upload/drive/v3/files/" + picDoc).size(), 1u);
  // The one request is the picture note's update. Its backup is not sent again, since neither the
  // note nor its Doc id changed.
  EXPECT_EQ(google.seen().size(), before + 1);
  EXPECT_EQ(svc->state().docs["plain.md"].v, 1);
  EXPECT_EQ(svc->state().docs["plain.md"].synced_at, st.docs["plain.md"].synced_at);
  EXPECT_EQ(svc->state().docs["pic.md"].v, 1);

  // A missing backup record: a backup only, no upload of the Doc.
  ASSERT_TRUE(svc->changeState([](State& s) { s.backup.erase("plain.md"); }));
  before = google.seen().size();
  svc->SyncOnce();
  auto sent = google.seen();
  // Without the record the id of the backup file is unknown, so it is created and not updated. The
  // backup folder is still in the state, so no search comes before it.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().method() + " " + sent.back().path(), "POST /upload/drive/v3/files");
  EXPECT_NE(FakeDrive::parts(sent.back()).meta.find("\"name\":\"plain.md\""), std::string::npos);
  EXPECT_FALSE(svc->state().backup["plain.md"].id.empty());
}

TEST_F(Publishing, AFailureStaysInTheStatusUntilAPassSucceeds) {
  connected();
  save("n.md", "# N\n");
  ASSERT_TRUE(svc->Mark({"n.md"}, true));
  // The hook sees each request first. A non-empty result is sent as the answer, and an empty one
  // lets the fake Drive handle the request as usual.
  drive.set_before([](const Recorded& r) -> std::string {
    if (r.path().starts_with("/upload/")) return FakeGoogle::json(500, R"({"error":{"message":"boom\nmore"}})");
    return "";
  });
  for (int pass = 0; pass < 2; ++pass) {
    svc->SyncOnce();
    auto rows = svc->PublishStatus();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // Only the first line of the provider's message is kept: "boom\nmore" becomes "boom".
    EXPECT_EQ((*rows)[0].error, "Google Drive HTTP 500: boom");
    EXPECT_EQ(svc->state().docs["n.md"].doc_id, "");
  }
  // One creation for each of the two passes. The backup is not tried after its Doc failed, or
  // there would be more.
  EXPECT_EQ(google.seen("POST /upload/drive/v3/files").size(), 2u);  // retried at each pass

  // The Doc is made but its backup fails: the Doc stays, the failure shows.
  drive.set_before([](const Recorded& r) -> std::string {
    // Docs and backups are created at the same path, so the body decides: only a backup carries
    // appProperties.
    if (r.path().starts_with("/upload/") && r.body.find("appProperties") != std::string::npos)
      return FakeGoogle::json(403, R"({"error":{"message":"quota"}})");
    return "";
  });
  svc->SyncOnce();
  Doc d = svc->state().docs["n.md"];
  EXPECT_FALSE(d.doc_id.empty());
  EXPECT_EQ(d.error, "backup of n.md: upstream error: Google Drive HTTP 403: quota");

  drive.set_before(nullptr);
  svc->SyncOnce();
  EXPECT_EQ(svc->state().docs["n.md"].error, "");
  EXPECT_EQ((*svc->PublishStatus())[0].error, "");
  // The Doc made by the pass whose backup failed was kept and used again, so there is still just
  // one.
  EXPECT_EQ(drive.named(vault->Note("n.md")->Title).size(), 1u);
}

// A pass that began under one account must not store that account's folder,
// Doc and backup ids after a sign-in with another account emptied them:
// every later backup would name a folder the new account does not have.
TEST_F(Publishing, AnAccountSwitchDuringAnUploadDropsThePassesWriteBacks) {
  // The sign-in below has to be answered while the upload's handler is still blocked. A server
  // that took one request at a time would leave both waiting.
  google.http.concurrent(true);
  connected();
  save("n.md", "# N\n");
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false, release = false;
  drive.set_before([&](const Recorded& r) -> std::string {
    // Only the creation of a file is held back, so folder requests and the sign-in go through.
    // Once released, the upload succeeds, and the pass comes back with an id of the old account
    // that it must not store.
    if (r.method() != "POST" || r.path() != "/upload/drive/v3/files") return "";
    std::unique_lock lk(m);
    arrived = true;
    cv.notify_all();
    // Both flags are guarded by m and waited for with a condition, so a notification sent early or
    // a spurious wake-up does no harm.
    cv.wait(lk, [&] { return release; });
    return "";
  });
  ASSERT_TRUE(svc->Mark({"n.md"}, true));
  std::thread pass([&] { svc->SyncOnce(); });
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived; }));
  }
  // The pass has already stored the first account's folder. Without this check, the empty fields
  // at the end could just mean that nothing had been written yet.
  EXPECT_FALSE(svc->state().drive_folder.empty());
  google.email = "other@example.com";
  // The result is checked only after the join. A fatal assertion returns from the test, and
  // destroying a thread that is still joinable would end the whole program.
  auto st = signIn();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  pass.join();
  ASSERT_TRUE(st) << st.error().message();

  State s = svc->state();
  EXPECT_EQ(s.drive_user, "other@example.com");
  EXPECT_TRUE(s.docs.empty());
  EXPECT_EQ(s.drive_folder, "");
  EXPECT_EQ(s.backup_folder, "");
  EXPECT_TRUE(s.backup.empty());
  // The pass went no further under the new account.
  EXPECT_TRUE(drive.named("Vault backup").empty());
  // This is the backup's name. The Doc goes by the note's title, so the upload that was already
  // under way is not counted here.
  EXPECT_TRUE(drive.named("n.md").empty());
}

TEST_F(Publishing, TheLoopRunsAtAMarkChangeAndAtEachTick) {
  connected();
  save("n.md", "# N\n");
  std::string title = vault->Note("n.md")->Title;
  // With an hour between ticks, a tick cannot come within the 10 seconds waited below, so the
  // upload after the mark is not owed to one.
  svc->SyncInterval = std::chrono::hours(1);
  svc->Start();
  ASSERT_TRUE(svc->Mark({"n.md"}, true));
  // The backup is sent after the Doc, so seeing it means that the Doc was made as well.
  EXPECT_TRUE(eventually([&] { return !drive.named("n.md").empty(); }));
  svc->Stop();

  open();  // a service whose loop ticks quickly
  svc->SyncInterval = std::chrono::milliseconds(20);
  svc->Start();
  // No mark changes this time: the edit has to be picked up by a tick. The Doc's id comes from the
  // state the first service left, so an update of that same Doc is expected.
  save("n.md", "# N\n\nchanged\n");
  std::string doc = svc->state().docs["n.md"].doc_id;
  EXPECT_TRUE(eventually([&] { return !google.seen("PATCH /upload/drive/v3/files/" + doc).empty(); }));
  svc->Stop();
}

}  // namespace
}  // namespace kiv::integrations
