// Restoring the vault from its Drive backup, against a temporary vault, an
// in-memory secret store and the fake Drive.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/byte_source.h"
#include "base/id.h"
#include "tests/integrations/fixture.h"
#include "tests/support/fake_drive.h"
#include "tests/support/files.h"
#include "vault/vault.h"

namespace kiv::integrations {
namespace {

namespace fs = std::filesystem;
using kiv::testing::FakeDrive;
using kiv::testing::form_values;
using kiv::testing::read_file;

// Signs in to the fake Google before each test. A test then lays out a backup with folders() and
// file(), calls restore(), and checks the vault on disk, the service's state and the requests the
// fake recorded.
class Restoring : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto st = signIn();
    // A fatal failure here makes gtest skip the test body, so no test runs without a signed-in
    // account.
    ASSERT_TRUE(st) << st.error().message();
  }
  // The two folders of a backup; the backup folder's id.
  std::string folders() {
    // The backup folder lies inside the export folder, and the backup's files take the inner
    // folder's id as their parent.
    std::string exp = drive.add_folder("KIV export");
    return drive.add_folder("Vault backup", exp);
  }
  std::string file(const std::string& parent, const std::string& name, const std::string& content,
                   const std::string& doc = "") {
    // The whole vault path becomes the Drive file's name: "n/new.md" is one flat file in the
    // backup folder, with no folder "n" on Drive.
    FakeDrive::File f{"", name, "text/markdown", content, {parent}, {}, false};
    f.props["doc"] = doc;
    return drive.add(f);
  }
  size_t downloads() {
    size_t n = 0;
    // Only content downloads carry alt=media; listings don't. The record covers the whole test, so
    // callers compare a count from before with one from after.
    for (auto& r : google.seen())
      if (r.query().find("alt=media") != std::string::npos) ++n;
    return n;
  }
  base::Result<Restored> restore() {
    Restored counts;
    if (auto st = svc->Restore(counts); !st) return std::unexpected(st.error());
    return counts;
  }
  fs::path notes() { return dir.path / "notes"; }

  FakeDrive drive{google};
};

TEST_F(Restoring, BringsBackWhatIsMissingAndKeepsWhatIsThere) {
  std::string bk = folders();
  std::string picBytes = "\x89PNG\r\n\x1a\npicture";
  // An attachment is named by the hash of its bytes, and a restore fails when the two disagree, so
  // the name has to be computed from the picture itself.
  std::string pic = base::sha256_hex(picBytes) + ".png";
  auto kept = vault->Save("kept.md", "# Kept here\n", "");
  ASSERT_TRUE(kept);
  std::string newID = file(bk, "n/new.md", "# New\n", "docA");
  std::string keptID = file(bk, "kept.md", "# Kept in Drive\n", "docK");
  std::string picID = file(bk, "attachments/" + pic, picBytes);
  // Names the vault refuses: nothing is written for them, anywhere.
  for (std::string bad : {"../x.md", "/abs.md", "attachments/../../y.png", "attachments/.hidden", "notes.txt"})
    file(bk, bad, "evil");

  auto r = restore();
  ASSERT_TRUE(r) << r.error().message();
  // Eight files lie in the backup, but the counts add up to three: the five refused names appear
  // in none of them and don't make the restore fail.
  EXPECT_EQ(base::dump(base::ordered_json(*r)), R"({"notes":1,"attachments":1,"kept":1})");
  auto n = vault->Note("n/new.md");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Content, "# New\n");
  EXPECT_EQ(read_file(notes() / "attachments" / pic), picBytes);
  EXPECT_EQ(vault->Note("kept.md")->Content, "# Kept here\n");
  EXPECT_FALSE(fs::exists(dir.path / "x.md"));
  EXPECT_FALSE(fs::exists(notes() / "abs.md"));
  EXPECT_FALSE(fs::exists(dir.path / "y.png"));
  EXPECT_FALSE(fs::exists(notes() / "notes.txt"));

  State st = svc->state();
  EXPECT_EQ(st.backup_folder, bk);
  EXPECT_EQ(st.backup["n/new.md"].id, newID);
  // The restored note's own etag is recorded as the backed-up one, which is why the later sync
  // finds nothing to send for it.
  EXPECT_EQ(st.backup["n/new.md"].etag, n->Etag);
  EXPECT_EQ(st.backup["n/new.md"].doc, "docA");
  Doc d = st.docs["n/new.md"];
  EXPECT_EQ(d.doc_id, "docA");
  EXPECT_EQ(d.doc_url, "https://docs.google.com/document/d/docA/edit");
  EXPECT_EQ(d.etag, n->Etag);
  EXPECT_EQ(d.synced_at, now);
  EXPECT_EQ(d.v, 1);
  EXPECT_EQ(st.backup["kept.md"].id, keptID);
  // The kept note differs from its Drive copy. Its entry knows the file's id but has no etag, so a
  // later sync still sends the local text, and to that same file.
  EXPECT_EQ(st.backup["kept.md"].etag, "");
  EXPECT_EQ(st.backup["kept.md"].doc, "docK");
  EXPECT_EQ(st.backup["attachments/" + pic].id, picID);
  EXPECT_EQ(st.docs.count("kept.md"), 0u);
  // Saved, not only in memory.
  open();
  EXPECT_EQ(svc->state().backup.size(), 3u);

  // Again: everything is there now, nothing is downloaded or written.
  size_t before = downloads();
  r = restore();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::dump(base::ordered_json(*r)), R"({"notes":0,"attachments":0,"kept":3})");
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(vault->Note("n/new.md")->Etag, n->Etag);

  // Marked afterwards: the kept note's backup file is updated in place (not
  // a second file of its name); the restored note is in step and not sent.
  ASSERT_TRUE(svc->Mark({"kept.md", "n"}, true));
  // From here on "before" is an index into all recorded requests, so the loop below looks only at
  // what SyncOnce sent.
  before = google.seen().size();
  svc->SyncOnce();
  EXPECT_EQ(google.seen("PATCH /upload/drive/v3/files/" + keptID).size(), 1u);
  ASSERT_EQ(drive.named("kept.md").size(), 1u);
  EXPECT_EQ(drive.file(keptID).content, "# Kept here\n");
  EXPECT_EQ(drive.file(keptID).props["doc"], svc->state().docs["kept.md"].doc_id);
  auto sent = google.seen();
  for (size_t i = before; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].target().find(newID), std::string::npos) << sent[i].request_line;
  EXPECT_EQ(svc->state().docs["n/new.md"].doc_id, "docA");
}

TEST_F(Restoring, ListsTheFolderPageByPage) {
  std::string bk = folders();
  std::string bytes = "a picture";
  std::string name = base::sha256_hex(bytes) + ".png";
  base::StringSource src(bytes);
  ASSERT_TRUE(vault->SaveAttachment(name, src));
  // The attachment is already in the vault, so each of the 2500 entries counts as kept. At 1000 a
  // page they need three listings: 1000, 1000 and 500.
  for (int i = 0; i < 2500; ++i) file(bk, "attachments/" + name, bytes);
  auto r = restore();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kept, 2500);
  std::vector<std::string> tokens;
  for (auto& req : google.seen("GET /drive/v3/files")) {
    auto q = form_values(req.query());
    // Other listings go to the same endpoint; only those of the backup folder's children are
    // counted as pages.
    if (q["q"] != "'" + bk + "' in parents and trashed = false") continue;
    EXPECT_EQ(q["pageSize"], "1000");
    EXPECT_EQ(q["fields"], "nextPageToken,files(id,name,appProperties)");
    EXPECT_NE(req.query().find("pageToken="), std::string::npos);  // present, also when empty
    tokens.push_back(q["pageToken"]);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "p1000", "p2000"}));
}

TEST_F(Restoring, WithoutABackupNothingIsCreated) {
  // The export folder added in the second pass covers the case where the outer folder exists but
  // the backup folder inside it doesn't.
  for (bool exportFolder : {false, true}) {
    if (exportFolder) drive.add_folder("KIV export");
    auto r = restore();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), vault::ErrNotFound));
    EXPECT_EQ(r.error().message(), "not found: this Google account has no Kiv backup yet");
  }
  EXPECT_TRUE(google.seen("POST /drive/v3/files").empty());
  EXPECT_TRUE(google.seen("POST /upload/drive/v3/files").empty());
  EXPECT_EQ(svc->state().backup_folder, "");
}

TEST_F(Restoring, AnAttachmentThatIsNotWhatItsNameSaysIsNotStored) {
  std::string bk = folders();
  // A well-formed name, but the hash of other bytes than the file holds.
  std::string name = base::sha256_hex("the real picture") + ".png";
  file(bk, "attachments/" + name, "something else");
  file(bk, "later.md", "# Later\n");
  auto r = restore();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrUpstream));
  EXPECT_EQ(r.error().message(), "upstream error: " + name + " in the backup is not the file its name says");
  // The mismatch must leave no trace on disk, in the vault's list or in the saved backup entries.
  EXPECT_FALSE(fs::exists(notes() / "attachments" / name));
  EXPECT_TRUE(vault->attachments().empty());
  EXPECT_EQ(svc->state().backup.count("attachments/" + name), 0u);
}

}  // namespace
}  // namespace kiv::integrations
