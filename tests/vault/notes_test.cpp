// Reading, saving and deleting notes through a vault on a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/process.h"
#include "vault/vault.h"
#include "vault_fixture.h"

namespace fs = std::filesystem;
using namespace kiv;
using vault::ErrConflict;
using vault::ErrInvalidPath;
using vault::ErrNotFound;
using vault::ErrTooLarge;

namespace {

// Hashes the file with the system's sha256sum, so the expected etag does not come from the code
// under test. If the tool cannot run, the returned text can equal no hash and the comparison fails
// with the reason in it.
std::string sha256sum(const fs::path& p) {
  base::RunSpec spec;
  spec.argv = {"sha256sum", p.string()};
  spec.env = base::environ_list();
  auto r = base::run(spec);
  if (!r || !r->ok()) return "sha256sum failed";
  // The tool prints the hash followed by the file name; the hash is 64 hex digits.
  return r->out.substr(0, 64);
}

using VaultNotes = VaultTest;

TEST_F(VaultNotes, SaveNewNoteWithTagsAndLinks) {
  // Plan.md has to exist before the second save for [[Plan]] to resolve. Its own event is then
  // drained, so that the count further down covers the second save alone.
  ASSERT_TRUE(v->Save("Plan.md", "# Plan\n", ""));
  takeEvents();
  const std::string content =
      "---\ntags: [Work, \"#later\"]\n---\nSee [[Plan]] and [[Missing note]] #inline\n![[pic.png]]\n";
  // An empty base etag means that the note must be new. The folders projects/2024 do not exist yet
  // and are made by the save.
  auto n = v->Save("projects/2024/Goals.md", content, "");
  ASSERT_TRUE(n) << n.error().message();

  auto file = notes / "projects" / "2024" / "Goals.md";
  EXPECT_EQ(read_file(file), content);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(n->Etag, sha256sum(file));
  EXPECT_EQ(n->Path, "projects/2024/Goals.md");
  EXPECT_EQ(n->Title, "Goals");
  EXPECT_EQ(n->Content, content);
  // Tags from the front matter and the text end up in one sorted list, in lower case and without
  // "#": Work becomes "work" and "#later" becomes "later".
  EXPECT_EQ(n->Tags, (std::vector<std::string>{"inline", "later", "work"}));
  // The embed ![[pic.png]] is listed under Attachments and does not count as a link. An unresolved
  // link stays in the list with an empty path.
  ASSERT_EQ(n->Links.size(), 2u);
  EXPECT_EQ(n->Links[0].Target, "Plan");
  EXPECT_EQ(n->Links[0].Path, "Plan.md");
  EXPECT_TRUE(n->Links[0].Resolved);
  EXPECT_EQ(n->Links[1].Target, "Missing note");
  EXPECT_EQ(n->Links[1].Path, "");
  EXPECT_FALSE(n->Links[1].Resolved);
  ASSERT_EQ(n->Attachments.size(), 1u);
  EXPECT_EQ(n->Attachments[0].Name, "pic.png");
  EXPECT_EQ(n->Attachments[0].OCR, "none");  // no such file stored
  EXPECT_GT(n->CreatedAt, 0);
  EXPECT_GT(n->UpdatedAt, 0);

  auto ev = takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Path, "projects/2024/Goals.md");
  EXPECT_EQ(ev[0].Etag, n->Etag);
  EXPECT_EQ(ev[0].Change, "saved");
  EXPECT_EQ(ev[0].From, "");

  // The linked note now shows the backlink.
  auto plan = v->Note("Plan.md");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Backlinks.size(), 1u);
  EXPECT_EQ(plan->Backlinks[0].Path, "projects/2024/Goals.md");
  EXPECT_EQ(plan->Backlinks[0].Title, "Goals");
}

// Some editors begin a file with a byte-order mark; its front matter was
// once indexed as body and its tags lost. The file keeps its bytes.
TEST_F(VaultNotes, ByteOrderMarkKeepsTheFrontMatter) {
  // The escape \xBF ends at the dash, which is no hex digit, so the mark is exactly three bytes
  // and the front matter begins right after it.
  const std::string content = "\xEF\xBB\xBF---\ntags: [fmtag]\n---\nSee [[Other]] #inline\n";
  // One copy enters through Scan and the other through Save, so both ways into the index have to
  // cope with the mark.
  write_file(notes / "outside.md", content);
  ASSERT_TRUE(v->Scan());
  auto saved = v->Save("saved.md", content, "");
  ASSERT_TRUE(saved) << saved.error().message();
  for (const char* path : {"outside.md", "saved.md"}) {
    SCOPED_TRACE(path);
    auto n = v->Note(path);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->Tags, (std::vector<std::string>{"fmtag", "inline"}));
    EXPECT_EQ(n->Content, content);
    EXPECT_EQ(read_file(notes / path), content);
    ASSERT_EQ(n->Links.size(), 1u);
    EXPECT_EQ(n->Links[0].Target, "Other");
  }
  // A count of 2 for both tags shows that neither copy lost its front matter in the index.
  auto tags = v->Tags();
  ASSERT_TRUE(tags);
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const auto& t : *tags) counts.emplace_back(t.Tag, t.Count);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int64_t>>{{"fmtag", 2}, {"inline", 2}}));
}

TEST_F(VaultNotes, JsonKeysInOrder) {
  auto n = v->Save("a.md", "x [[a]]", "");
  ASSERT_TRUE(n);
  // ordered_json keeps the order of insertion, whereas the default json type sorts its keys and
  // would hide a change of order.
  base::ordered_json j = *n;
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "title", "etag", "tags", "created_at", "updated_at", "attachments",
                                            "content", "links", "backlinks"}));
  // This note has no tags, and its link to itself gives no backlink. Both fields must still be
  // empty arrays rather than null, so that a client can loop over them.
  EXPECT_TRUE(j["tags"].is_array());
  EXPECT_TRUE(j["backlinks"].is_array());
}

// Each conflict changes nothing and reports nothing.
TEST_F(VaultNotes, ConflictsOnBaseEtag) {
  // After two saves n.md holds "two": first->Etag is stale and second->Etag is current. The vault
  // reads gone.md once to get a valid etag before the file is removed from outside.
  auto first = v->Save("n.md", "one", "");
  ASSERT_TRUE(first);
  auto second = v->Save("n.md", "two", first->Etag);
  ASSERT_TRUE(second);
  write_file(notes / "gone.md", "g");
  auto gone = v->Note("gone.md");
  ASSERT_TRUE(gone);
  fs::remove(notes / "gone.md");
  takeEvents();

  struct Case {
    std::string path, base, message;
  };
  // The third base shares its first ten characters with the current etag, so a comparison of
  // prefixes would wrongly let it through. The last case must fail rather than create the deleted
  // note again.
  const Case cases[] = {
      {"n.md", "", "conflict: n.md already exists"},
      {"n.md", first->Etag, "conflict: n.md changed since base_etag"},
      {"n.md", vault::etag("two").substr(0, 10) + "X", "conflict: n.md changed since base_etag"},
      {"gone.md", gone->Etag, "conflict: gone.md was deleted"},
  };
  for (auto& c : cases) {
    auto r = v->Save(c.path, "new", c.base);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().is(ErrConflict));
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An etag in capitals is not the etag.
  std::string upper = second->Etag;
  // The etag is lower-case hex, so this changes its letters and leaves the digits alone.
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_FALSE(v->Save("n.md", "new", upper));

  EXPECT_EQ(read_file(notes / "n.md"), "two");
  EXPECT_FALSE(fs::exists(notes / "gone.md"));
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(VaultNotes, SameContentWritesNothing) {
  auto n = v->Save("same.md", "content", "");
  ASSERT_TRUE(n);
  takeEvents();
  struct stat before, after;
  ::stat((notes / "same.md").c_str(), &before);
  auto again = v->Save("same.md", "content", n->Etag);
  ASSERT_TRUE(again);
  ::stat((notes / "same.md").c_str(), &after);
  // Replacing a file through a temporary one and a rename would give it a new inode. The same
  // number, together with the empty event list, shows that the second save stopped before writing.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(VaultNotes, SizeCap) {
  // The limit itself is still allowed: 10 * 1024 * 1024 = 10485760 bytes pass, and one byte more
  // is refused without leaving a file.
  std::string big(vault::kMaxNoteBytes, 'a');
  EXPECT_TRUE(v->Save("big.md", big, ""));
  big.push_back('a');
  auto r = v->Save("bigger.md", big, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTooLarge));
  EXPECT_EQ(r.error().message(), "too large: a note is at most 10485760 bytes");
  EXPECT_FALSE(fs::exists(notes / "bigger.md"));
}

TEST_F(VaultNotes, LinksOncePerTargetAndNoSelfBacklink) {
  ASSERT_TRUE(v->Save("Plan.md", "[[Plan]] [[Plan#Goals]] [[plan]] [[Nobody]]", ""));
  auto n = v->Note("Plan.md");
  ASSERT_TRUE(n);
  // Four links give three entries. [[Plan]] and [[Plan#Goals]] share the target "Plan", while
  // "plan" is listed separately because targets are compared by their exact spelling, even though
  // both resolve to Plan.md.
  ASSERT_EQ(n->Links.size(), 3u);
  EXPECT_EQ(n->Links[0].Target, "Plan");
  EXPECT_EQ(n->Links[1].Target, "plan");
  EXPECT_EQ(n->Links[0].Path, "Plan.md");
  EXPECT_EQ(n->Links[1].Path, "Plan.md");
  EXPECT_FALSE(n->Links[2].Resolved);
  EXPECT_TRUE(n->Backlinks.empty());
}

TEST_F(VaultNotes, InvalidAndMissingPaths) {
  // These stand for four rules: no climbing out of the folder, no absolute path, no access to the
  // trash and no extension other than .md. Read, save and delete must all apply them.
  for (auto* bad : {"../x.md", "/etc/passwd.md", ".trash/a.md", "a.txt"}) {
    EXPECT_TRUE(v->Note(bad).error().is(ErrInvalidPath)) << bad;
    EXPECT_TRUE(v->Save(bad, "x", "").error().is(ErrInvalidPath)) << bad;
    EXPECT_TRUE(v->Delete(bad).error().is(ErrInvalidPath)) << bad;
  }
  auto r = v->Note("missing.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotFound));
  EXPECT_TRUE(r.error().message().starts_with("not found: ")) << r.error().message();

  // A fifo named like a note reads as empty without blocking: it must fail,
  // not come back as an empty note.
  ASSERT_EQ(::mkfifo((notes / "pipe.md").c_str(), 0644), 0);
  EXPECT_FALSE(v->Note("pipe.md"));
}

TEST_F(VaultNotes, SymlinksInsideFollowedOutsideRefused) {
  // This file lies beside the notes folder, so a link that reaches it leaves the vault.
  write_file(tmp.path / "outside.md", "secret");
  write_file(notes / "real.md", "real [[x]]");
  fs::create_symlink((tmp.path / "outside.md").string(), notes / "out.md");
  // A relative link target counts from the folder of the link, so in.md leads to notes/real.md.
  fs::create_symlink("real.md", notes / "in.md");
  fs::create_symlink(tmp.path.string(), notes / "up");

  auto out = v->Note("out.md");
  ASSERT_FALSE(out);
  // The file exists and could be read, so the error has to be about the path and not "not found".
  EXPECT_TRUE(out.error().is(ErrInvalidPath)) << out.error().message();
  auto in = v->Note("in.md");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Content, "real [[x]]");

  // Writing through a link never lands outside.
  EXPECT_TRUE(v->Save("up/new.md", "x", "").error().is(ErrInvalidPath));
  EXPECT_FALSE(fs::exists(tmp.path / "new.md"));
  // The base is the etag of what outside.md really holds. With a wrong one the save could fail as
  // a mere conflict and prove nothing about the link.
  auto saved = v->Save("out.md", "over", vault::etag("secret"));
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_file(tmp.path / "outside.md"), "secret");
}

// A save through a folder link answered 200, and the scan, which never
// enters folder links, reported the note deleted two seconds later.
TEST_F(VaultNotes, WritesRefuseFoldersReachedThroughLinks) {
  ASSERT_TRUE(v->Save("real/a.md", "a", ""));
  fs::create_directory_symlink("real", notes / "alias");
  auto save = v->Save("alias/new.md", "x", "");
  ASSERT_FALSE(save);
  EXPECT_TRUE(save.error().is(ErrInvalidPath));
  // The message names the part of the path that is the link, not the whole path, so the user can
  // see which folder to avoid.
  EXPECT_NE(save.error().message().find("\"alias\" is a symbolic link"), std::string::npos) << save.error().message();
  EXPECT_FALSE(fs::exists(notes / "real" / "new.md"));
  EXPECT_TRUE(v->Delete("alias/a.md").error().is(ErrInvalidPath));
  EXPECT_TRUE(v->DeleteForever("alias/a.md").error().is(ErrInvalidPath));
  // A move touches two paths, so the link is tried once as the source and once as the target.
  EXPECT_TRUE(v->Move("alias/a.md", "b.md").error().is(ErrInvalidPath));
  EXPECT_TRUE(v->Move("real/a.md", "alias/b.md").error().is(ErrInvalidPath));
  EXPECT_TRUE(fs::exists(notes / "real" / "a.md"));
  // Reading keeps following links inside the notes folder.
  EXPECT_TRUE(v->Note("alias/a.md"));
}

TEST_F(VaultNotes, PathsMustBeUtf8AndNamesFitTheFileSystem) {
  // Not UTF-8: every reply would show U+FFFD, so the note could never be
  // named again.
  auto bad = v->Save("\xff\xfe.md", "x", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrInvalidPath));
  EXPECT_EQ(bad.error().message(), "invalid path: \"\\xff\\xfe.md\": not UTF-8");
  // A name over 255 bytes is a client error, not "File name too long" as a 500.
  auto longName = v->Save(std::string(253, 'n') + ".md", "x", "");
  // 253 + 3 bytes for ".md" make 256, one more than the limit.
  ASSERT_FALSE(longName);
  EXPECT_TRUE(longName.error().is(ErrInvalidPath)) << longName.error().message();
  // 234 to 255 bytes are legal, also when the temporary name would not be.
  for (size_t n : {234u, 252u}) {
    // The three bytes of ".md" are taken off first, so the whole name is exactly n bytes long.
    std::string name = std::string(n - 3, 'a') + ".md";
    auto ok = v->Save(name, "fits", "");
    ASSERT_TRUE(ok) << n << ": " << ok.error().message();
  }
  std::string multi;
  while (multi.size() < 250) multi += "\xc3\xa9";  // 2-byte characters up to 250 bytes
  // This name has 250 + 3 = 253 bytes but 128 characters. The limit counts bytes, so code that
  // measures or shortens names must not confuse the two.
  auto wide = v->Save(multi + ".md", "fits", "");
  ASSERT_TRUE(wide) << wide.error().message();
  // A leftover .tmp file would mean that a save did not rename or remove its temporary file.
  for (auto& e : fs::directory_iterator(notes))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(VaultNotes, CreatedKeptAcrossSaves) {
  write_file(notes / "probe", "");
  // The creation time can be kept across saves only where the file system has user attributes, so
  // a scratch file tries one first and the test is skipped if that fails.
  if (::setxattr((notes / "probe").c_str(), "user.kiv.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "file system without user attributes";
  auto n = v->Save("c.md", "one", "");
  ASSERT_TRUE(n);
  // Make the first version look old, as an editor's file would be.
  struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, (notes / "c.md").c_str(), ts, 0);
  // The note is read again after its times were set back, because this CreatedAt is the value that
  // must last. The bytes did not change, so the etag still works as a base.
  auto old = v->Note("c.md");
  ASSERT_TRUE(old);
  auto n2 = v->Save("c.md", "two", old->Etag);
  ASSERT_TRUE(n2);
  auto n3 = v->Save("c.md", "three", n2->Etag);
  ASSERT_TRUE(n3);
  // Two saves are needed: the second shows that the value is carried on from a file the vault
  // wrote itself.
  EXPECT_EQ(n3->CreatedAt, old->CreatedAt);
  // This is the old file time in milliseconds, so the update time must have moved on with the
  // saves.
  EXPECT_GT(n3->UpdatedAt, 1500000000000);
}

TEST_F(VaultNotes, DeleteMovesToTrash) {
  ASSERT_TRUE(v->Save("projects/plan.md", "v1", ""));
  takeEvents();
  ASSERT_TRUE(v->Delete("projects/plan.md"));
  // The trash mirrors the folders of the notes, so equal file names from different folders do not
  // meet there.
  EXPECT_EQ(read_file(notes / ".trash" / "projects" / "plan.md"), "v1");
  EXPECT_FALSE(fs::exists(notes / "projects" / "plan.md"));
  EXPECT_TRUE(fs::is_directory(notes / "projects"));  // the emptied folder stays
  auto ev = takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Change, "deleted");
  // Nothing is left to hash after a delete, so the event has an empty etag.
  EXPECT_EQ(ev[0].Etag, "");
  EXPECT_TRUE(v->Note("projects/plan.md").error().is(ErrNotFound));

  // A second delete of the same path keeps the first trashed copy.
  ASSERT_TRUE(v->Save("projects/plan.md", "v2", ""));
  ASSERT_TRUE(v->Delete("projects/plan.md"));
  EXPECT_EQ(read_file(notes / ".trash" / "projects" / "plan.md"), "v1");
  int suffixed = 0;
  for (auto& e : fs::directory_iterator(notes / ".trash" / "projects")) {
    // The later copy gets a suffix between title and extension, so it still ends in .md.
    std::string name = e.path().filename().string();
    if (name != "plan.md") {
      EXPECT_TRUE(name.starts_with("plan ") && name.ends_with(".md")) << name;
      EXPECT_EQ(read_file(e.path()), "v2");
      ++suffixed;
    }
  }
  EXPECT_EQ(suffixed, 1);

  // Clash names already taken (deletes of one path within one millisecond)
  // move on to the next free name instead of failing.
  const int64_t t0 = base::now_ms();
  // The suffix is the time in milliseconds, so this takes the names for t0 to t0 + 49. The delete
  // has to happen within that span to meet a taken name.
  for (int64_t ms = t0; ms < t0 + 50; ++ms)
    write_file(notes / ".trash" / "projects" / ("plan " + std::to_string(ms) + ".md"), "taken");
  ASSERT_TRUE(v->Save("projects/plan.md", "v3", ""));
  auto third = v->Delete("projects/plan.md");
  ASSERT_TRUE(third) << third.error().message();
  int v3 = 0, taken = 0;
  for (auto& e : fs::directory_iterator(notes / ".trash" / "projects")) {
    std::string got = read_file(e.path());
    // A true comparison adds 1. One "v3" and all 50 "taken" files together show that the delete
    // found a free name and overwrote none of them.
    v3 += got == "v3";
    taken += got == "taken";
  }
  EXPECT_EQ(v3, 1);
  EXPECT_EQ(taken, 50);

  auto missing = v->Delete("projects/plan.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

}  // namespace
