// The files the vault creates: their modes, and what a crash mid-write
// leaves behind.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/byte_source.h"
#include "vault_fixture.h"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

using VaultFiles = VaultTest;

mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A new note or attachment is as private as the user's umask asks; a saved
// note keeps the mode it has, whatever the umask.
TEST_F(VaultFiles, NewFilesHonourTheUmaskAndSavedNotesKeepTheirMode) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const std::vector<Case> cases = {{077, 0600}, {027, 0640}, {022, 0644}};
  write_file(notes / "kept.md", "kept");
  ::chmod((notes / "kept.md").c_str(), 0604);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    const std::string body = "round " + std::to_string(++round);
    mode_t old = ::umask(c.umask);
    auto note = v->Save("new/" + std::to_string(round) + ".md", body, "");
    base::StringSource bytes(body);
    auto up = v->SaveAttachment("x.txt", bytes);
    auto kept = v->Note("kept.md");
    std::optional<base::Result<vault::Note>> saved;
    if (kept) saved = v->Save("kept.md", body, kept->Etag);
    ::umask(old);
    ASSERT_TRUE(note) << note.error().message();
    ASSERT_TRUE(up) << up.error().message();
    ASSERT_TRUE(kept && saved && *saved);
    EXPECT_EQ(modeOf(notes / "new" / (std::to_string(round) + ".md")), c.want);
    EXPECT_EQ(modeOf(notes / "attachments" / up->Name), c.want);
    EXPECT_EQ(modeOf(notes / "kept.md"), 0604u);
    EXPECT_EQ(read_file(notes / "kept.md"), body);
  }
}

// A kill -9 during an upload left its temporary file (up to 50 MB) for good;
// Start removes exactly those, beside the stored attachments.
TEST_F(VaultFiles, StartRemovesTheTemporaryFilesOfInterruptedUploads) {
  const std::string hex = "0123456789abcdef";
  base::StringSource bytes("stored");
  auto up = v->SaveAttachment("a.txt", bytes);
  ASSERT_TRUE(up) << up.error().message();
  struct Case {
    fs::path file;
    bool removed;
  };
  const std::vector<Case> cases = {
      {notes / "attachments" / (".upload-" + hex), true},
      {notes / "attachments" / ".upload-fedcba9876543210", true},
      {notes / "attachments" / up->Name, false},
      {notes / "attachments" / (".upload-" + hex.substr(1)), false},       // 15 digits
      {notes / "attachments" / (".upload-" + hex + "0"), false},           // 17 digits
      {notes / "attachments" / ".upload-0123456789ABCDEF", false},         // not as written
      {notes / "attachments" / ("upload-" + hex), false},                  // no point
      {notes / (".upload-" + hex), false},                                 // not where uploads go
      {notes / "sub" / "attachments" / (".upload-" + hex), false},
  };
  for (const auto& c : cases)
    if (!fs::exists(c.file)) write_file(c.file, "partial");
  v->Start();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
  EXPECT_EQ(read_file(notes / "attachments" / up->Name), "stored");
}

}  // namespace
