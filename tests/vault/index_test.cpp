// The note index: what one note's rows hold, schema versions, rebuilds.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "vault/vault.h"
#include "vault_fixture.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

// Checks the index from outside: the tests change notes through the vault, then read the tables
// with plain SQL.
class VaultIndex : public VaultTest {
 protected:
  // A second connection on the index, as another process would have.
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    // Each call opens its own connection, so it sees what the vault has committed and not a
    // transaction still in progress.
    auto db = base::Db::open(index.string());
    EXPECT_TRUE(db);
    std::vector<std::vector<std::string>> rows;
    auto l = (*db)->lease();
    auto st = l.prepare(sql);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) return rows;
    int cols = sqlite3_column_count((*st)->raw());
    for (;;) {
      auto r = (*st)->step();
      EXPECT_TRUE(r);
      // A step has three outcomes: an error, which also fails the test, the end of the rows, or a
      // row to read.
      if (!r || !*r) break;
      std::vector<std::string> row;
      // Every column is read as text, so expected numbers are written as strings, such as "0" for
      // a count.
      for (int i = 0; i < cols; ++i) row.push_back((*st)->col_text(i));
      rows.push_back(row);
    }
    return rows;
  }
  using Rows = std::vector<std::vector<std::string>>;
};

TEST_F(VaultIndex, RowsOfOneNote) {
  write_file(notes / "attachments" / "pic.png", "png");
  write_file(notes / "attachments" / "pic.png.ocr.txt", "recognised words");
  // Two spellings of one link target and two of one embed, to show what is merged: the links keep
  // a row each under the same key, the embeds share one row.
  const std::string a = "---\ntags: [b, a]\n---\n[[Target]] then [[target.md]] ![[pic.png]] ![[attachments/pic.png]]\n";
  ASSERT_TRUE(v->Save("a.md", a, ""));
  ASSERT_TRUE(v->Save("b.md", "plain ![[pic.png]]", ""));

  // The tags come back sorted and joined by a space, and size counts the front matter too.
  EXPECT_EQ(query("SELECT title, tags, size FROM notes WHERE path = 'a.md'"),
            (Rows{{"a", "a b", std::to_string(a.size())}}));
  EXPECT_EQ(query("SELECT f.title, f.tags FROM notes_fts f JOIN notes n ON n.id = f.rowid WHERE n.path = 'b.md'"),
            (Rows{{"b", ""}}));
  EXPECT_EQ(query("SELECT tag FROM tags WHERE path = 'a.md' ORDER BY tag"), (Rows{{"a"}, {"b"}}));
  // pos is the byte offset in the whole file. The front matter takes 21 bytes, so [[Target]] is at
  // 21; its 10 bytes and " then " put the second link at 37.
  EXPECT_EQ(query("SELECT pos, key FROM links WHERE path = 'a.md' ORDER BY pos"),
            (Rows{{std::to_string(a.find("[[Target")), "target"}, {std::to_string(a.find("[[target.md")), "target"}}));
  // Here pos is not a byte offset: the first embed starts at byte 51, but its row says 0.
  EXPECT_EQ(query("SELECT pos, name, kind FROM embeds WHERE path = 'a.md'"), (Rows{{"0", "pic.png", "image"}}));
  // The recognised text is stored once for each note that embeds the picture, so deleting a.md
  // below can drop its row and leave b.md's.
  EXPECT_EQ(query("SELECT path, text FROM ocr_fts ORDER BY path"),
            (Rows{{"a.md", "recognised words"}, {"b.md", "recognised words"}}));
  EXPECT_EQ(query("SELECT count(*) FROM tags WHERE path = 'b.md'"), (Rows{{"0"}}));

  // Removing one note removes its rows only.
  ASSERT_TRUE(v->Delete("a.md"));
  for (auto* table : {"notes", "tags", "links", "embeds", "ocr_fts"})
    EXPECT_EQ(query(std::string("SELECT count(*) FROM ") + table + " WHERE path = 'a.md'"), (Rows{{"0"}})) << table;
  // notes_fts is tied to notes by rowid, so its rows are counted as a whole: the one left is
  // b.md's.
  EXPECT_EQ(query("SELECT count(*) FROM notes_fts"), (Rows{{"1"}}));
  EXPECT_EQ(query("SELECT path FROM ocr_fts"), (Rows{{"b.md"}}));
}

TEST_F(VaultIndex, AttachmentStates) {
  write_file(notes / "attachments" / "done.png", "x");
  write_file(notes / "attachments" / "done.png.ocr.txt", "text");
  write_file(notes / "attachments" / "waiting.pdf", "x");
  write_file(notes / "attachments" / "doc.zip", "x");
  auto n = v->Save("n.md", "![[done.png]] ![[waiting.pdf]] ![[absent.jpg]] [[doc.zip]]", "");
  ASSERT_TRUE(n) << n.error().message();
  std::vector<std::string> states;
  // A picture or PDF is "done" with a text file beside it and "pending" without one. A missing
  // file or another kind gives "none".
  for (auto& a : n->Attachments) states.push_back(a.Name + " " + a.Kind + " " + a.OCR);
  EXPECT_EQ(states, (std::vector<std::string>{"done.png image done", "waiting.pdf pdf pending",
                                              "absent.jpg image none", "doc.zip other none"}));
  // The list is sorted and holds neither the .ocr.txt file nor absent.jpg, which is merely linked.
  EXPECT_EQ(v->attachments(), (std::vector<std::string>{"doc.zip", "done.png", "waiting.pdf"}));
}

// An image link whose percent-decoded name holds a NUL must not be cut at
// the NUL and so must never reach another file's text.
TEST_F(VaultIndex, EmbedNameWithNulNeverCut) {
  write_file(notes / "attachments" / "pic.png", "x");
  write_file(notes / "attachments" / "pic.png.ocr.txt", "other file's text");
  ASSERT_TRUE(v->Save("n.md", "![x](pic.png%00.png)", ""));
  EXPECT_EQ(query("SELECT count(*) FROM ocr_fts"), (Rows{{"0"}}));
  // The cast makes length() count bytes, since on text it stops at the first NUL. "pic.png" is 7,
  // the NUL 1 and ".png" 4, together 12.
  EXPECT_EQ(query("SELECT length(CAST(name AS BLOB)) FROM embeds"), (Rows{{"12"}}));
}

TEST_F(VaultIndex, OtherSchemaVersionStartsEmpty) {
  for (int version : {0, 2}) {
    // The note's file outlives the first round, so the second save must pass the etag of its
    // current content.
    ASSERT_TRUE(v->Save("keep.md", "k", version == 0 ? "" : vault::etag("k")));
    ASSERT_TRUE(v->Close());
    // The vault must let go of the index before its version is changed and open() builds a new
    // vault on it.
    v.reset();
    exec("PRAGMA user_version = " + std::to_string(version));
    open();
    EXPECT_EQ(query("PRAGMA user_version"), (Rows{{"1"}}));
    EXPECT_EQ(query("SELECT count(*) FROM notes"), (Rows{{"0"}}));
    // Emptying the index did not touch the notes, so a scan fills it again from their files.
    ASSERT_TRUE(v->Scan());
    EXPECT_EQ(query("SELECT path FROM notes"), (Rows{{"keep.md"}}));
  }
}

// A rebuild that fails on one note leaves the previous index whole.
TEST_F(VaultIndex, ReindexAllOrNothing) {
  ASSERT_TRUE(v->Save("a.md", "a", ""));
  // Written past the vault, b.md is not in the index yet; the rebuild is the first to insert it,
  // and the trigger below stops it there.
  write_file(notes / "b.md", "b");
  write_file(notes / "attachments" / "x.png", "x");
  write_file(notes / "attachments" / "x.png.ocr.txt", "t");
  exec("CREATE TRIGGER boom BEFORE INSERT ON notes WHEN NEW.path = 'b.md' BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto r = v->Reindex();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("boom"), std::string::npos) << r.error().message();
  EXPECT_EQ(query("SELECT path FROM notes"), (Rows{{"a.md"}}));
  EXPECT_EQ(query("SELECT count(*) FROM notes_fts"), (Rows{{"1"}}));

  exec("DROP TRIGGER boom");
  auto ok = v->Reindex();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->notes, 2);
  // x.png.ocr.txt is not counted as an attachment.
  EXPECT_EQ(ok->attachments, 1);
  EXPECT_EQ(query("SELECT path FROM notes ORDER BY path"), (Rows{{"a.md"}, {"b.md"}}));
}

}  // namespace
