// A note's markdown as Drive gets it: front matter and drawings left out,
// pictures embedded within the 30 MiB budget, and the conversion through a
// fake `sips` on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/id.h"
#include "integrations/publish.h"
#include "tests/integrations/fixture.h"
#include "tests/support/files.h"

namespace kiv::integrations {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::write_file;
using kiv::testing::write_script;

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StripFrontMatter, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"---\ntitle: x\n---\n\n\nbody\n", "body\n"},
      {"---\ntitle: x\n---\nbody", "body"},
      {"---\ntitle: x\nno close\n", "---\ntitle: x\nno close\n"},
      {"---\ntitle: x\n---", "---\ntitle: x\n---"},  // a close at the very end without a line feed
      {"text\n---\na\n---\n", "text\n---\na\n---\n"},
      {"--- \ntitle: x\n---\nbody", "--- \ntitle: x\n---\nbody"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripFrontMatter(c.in), c.want) << c.in;
}

TEST(StripDrawings, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // A drawing, text, then a second fenced block: only the drawing goes.
      {"a\n```excalidraw\n{\"x\":1}\n```\nmiddle\n```js\ncode\n```\nend",
       "a\nmiddle\n```js\ncode\n```\nend"},
      {"```excalidraw\n{}\n```", ""},
      {"```excalidraw\n```\nafter", "after"},  // empty drawing
      {"x\n```excalidraw\none\n```\n```excalidraw\ntwo\n```\ny", "x\ny"},
      // Not at the start of a line: text that mentions a fence.
      {"see ```excalidraw\nnot a block\n```\n", "see ```excalidraw\nnot a block\n```\n"},
      // Unclosed: the rest stays as written.
      {"a\n```excalidraw\n{\"x\":1}\n", "a\n```excalidraw\n{\"x\":1}\n"},
      {"```excalidraw\nd\n```\n```excalidraw\nopen\n", "```excalidraw\nopen\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripDrawings(c.in), c.want) << c.in;
}

// TMPDIR pointed at a folder of the test's own, to see what is left in it.
struct TempDirEnv {
  kiv::testing::TempDir t{"kiv-tmpdir"};
  ScopedEnv env{"TMPDIR", t.path.string()};
  std::string dir() const { return t.path.string(); }
};

class DocMarkdown : public ServiceTest {
 protected:
  fs::path att(const std::string& name) { return dir.path / "notes" / "attachments" / name; }
  // A stored picture of n bytes of one repeated byte (sparse for big ones).
  void picture(const std::string& name, size_t n) {
    write_file(att(name), "");
    fs::resize_file(att(name), n);
  }
  std::string md(std::string_view content) {
    return docMarkdown(content, [this](std::string_view n) { return vault->OpenAttachment(n); });
  }
  // A fake sips in a bin folder put first on PATH; it logs its arguments.
  void fakeSips(const std::string& body) {
    write_script(dir.path / "bin" / "sips", "#!/bin/sh\necho \"$@\" > " + (dir.path / "sips.args").string() + "\n" + body);
    path.emplace("PATH", (dir.path / "bin").string() + ":" + std::getenv("PATH"));
  }
  std::optional<ScopedEnv> path;
};

TEST_F(DocMarkdown, PictureCases) {
  picture("a.png", 3);
  picture("b.jpeg", 4);
  picture("c.svg", 5);
  std::string png = "\n[picture1]: <data:image/png;base64,AAAA>\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"![x](https://example.com/p.png)", "![x](https://example.com/p.png)"},
      {"![](data:image/png;base64,AAAA)", "![](data:image/png;base64,AAAA)"},
      {"![[c.svg]]", "*(c.svg)*"},
      {"![[notes.txt]]", "*(notes.txt)*"},
      {"![[gone.png]]", "*(picture gone.png is missing from the vault)*"},
      {"![[../a.png]]", "![][picture1]\n" + png},  // the last path element names it
      {"x ![[a.png|300]] y\n\n", "x ![][picture1] y\n" + png},
      {"![alt](<img/a.png>)", "![][picture1]\n" + png},
      {"![[A.PNG]]", "*(picture A.PNG is missing from the vault)*"},
      {"![[a.png]] ![[b.jpeg]]",
       "![][picture1] ![][picture2]\n" + png + "\n[picture2]: <data:image/jpeg;base64,AAAAAA==>\n"},
      {"---\ntags: [x]\n---\n![[a.png]]", "![][picture1]\n" + png},
      {"plain text\n", "plain text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.in), c.want) << c.in;
}

TEST_F(DocMarkdown, ConvertiblePicturesGoThroughSips) {
  TempDirEnv tmp;
  picture("p.heic", 2);
  // Without sips (the rule on Linux) the picture cannot be read.
  {
    ScopedEnv nopath("PATH", (dir.path / "empty").string());
    EXPECT_EQ(md("![[p.heic]]"),
              "*(picture p.heic could not be read for the Doc: sips: bad command: executable file not found in $PATH: sips)*");
  }
  fakeSips("printf 'JPEG' > \"$6\"\n");
  EXPECT_EQ(md("![[p.heic]]"), "![][picture1]\n\n[picture1]: <data:image/jpeg;base64," + base::base64_encode("JPEG") + ">\n");
  std::string args = read_file(dir.path / "sips.args");
  EXPECT_TRUE(args.starts_with("-s format jpeg " + tmp.dir() + "/kiv-pic")) << args;
  EXPECT_NE(args.find("/in.heic --out " + tmp.dir() + "/kiv-pic"), std::string::npos) << args;
  EXPECT_TRUE(fs::is_empty(tmp.dir())) << "the conversion folder stays behind";

  fakeSips("echo 'Error: cannot convert' >&2\necho 'second line'\nexit 3\n");
  EXPECT_EQ(md("![[p.heic]]"),
            "*(picture p.heic could not be read for the Doc: sips: exit status 3: Error: cannot convert)*");
  EXPECT_TRUE(fs::is_empty(tmp.dir()));
  fakeSips("exit 4\n");
  EXPECT_EQ(md("![[p.heic]]"), "*(picture p.heic could not be read for the Doc: sips: exit status 4)*");
}

TEST_F(DocMarkdown, PictureBudget) {
  const size_t eight = size_t{8} << 20;
  picture("big.png", eight);
  std::string note = "short ![[big.png]] ![[big.png]] ![[big.png]] ![[big.png]] ![[big.png]]";
  std::string out = md(note);
  std::string over = "*(picture big.png is not in the Doc: the note and its pictures are over 30 MB)*";
  std::string head = out.substr(0, out.find('\n'));
  EXPECT_EQ(head, "short ![][picture1] ![][picture2] " + over + " " + over + " " + over);
  EXPECT_NE(out.find("\n\n[picture2]: <data:image/png;base64,AAAA"), std::string::npos);
  EXPECT_EQ(out.find("[picture3]"), std::string::npos);
  EXPECT_LE(out.size(), kPublishBytes);

  // A picture longer than 30 MiB is not embedded cut short, nor converted.
  picture("huge.png", kPublishBytes + 1);
  picture("huge.tiff", kPublishBytes + 1);
  fakeSips("echo called > " + (dir.path / "sips.called").string() + "\n");
  EXPECT_EQ(md("![[huge.png]]\n![[huge.tiff]]"),
            "*(picture huge.png is not in the Doc: the note and its pictures are over 30 MB)*\n"
            "*(picture huge.tiff is not in the Doc: the note and its pictures are over 30 MB)*");
  EXPECT_FALSE(fs::exists(dir.path / "sips.called"));
}

}  // namespace
}  // namespace kiv::integrations
