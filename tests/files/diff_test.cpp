/*
 * Checks a session's diff by building real git repositories, changing them, and comparing the
 * returned file list, line counts and patch with fixed expectations or with git's own numstat. The
 * fixture's helpers make a repository with one commit, run git, and turn both numstat output and a
 * diff's file list into maps keyed by path, so the two can be set side by side. Where changes are
 * compared, the starting content is committed first and edited afterwards. Besides the whole diff,
 * the tests call its parts directly: counting from patch text, presenting untracked files, and
 * running git under size and time limits.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "files/detail.h"
#include "fixture.h"

namespace kiv::files::testing {
namespace {

// The expected line counts can come from git itself through git_out and numstats, so they need not
// be written out by hand for each kind of change.
class DiffTest : public FilesTest {
 protected:
  // A repository with one commit: the session's base.
  fs::path repo_with_base() {
    fs::path repo = home / "repo";
    git_init(repo);
    write_file(repo / "mod.txt", "one\ntwo\nthree\n");
    write_file(repo / "del.txt", "bye\n");
    // Six lines keep the file similar enough to be recognised as a rename when a test moves it and
    // adds one more line.
    write_file(repo / "ren.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\n");
    // The length is given because the content starts with a zero byte; built from the bare literal
    // the string would be empty.
    write_file(repo / "bin.dat", std::string("\0\1\2\3", 4));
    write_file(repo / ".gitignore", "*.log\n");
    commit_all(repo);
    return repo;
  }

  // git with these arguments in dir; its output, whatever its exit.
  static std::string git_out(const fs::path& dir, std::vector<std::string> args) {
    base::RunSpec spec;
    // Without this setting git would write non-ASCII bytes in file names as octal escapes wherever
    // it quotes paths.
    spec.argv = {"git", "-C", dir.string(), "-c", "core.quotePath=false"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = base::environ_list();
    auto r = base::run(spec);
    EXPECT_TRUE(r) << r.error().message();
    // The exit status is ignored on purpose of use: git diff --no-index exits with 1 when the
    // files differ, and that output is the one wanted.
    return r ? r->out : "";
  }

  // The defaulted comparison covers all three fields, so a single check compares counts and the
  // binary mark together.
  struct Counted {
    int64_t add = 0, del = 0;
    bool binary = false;
    bool operator==(const Counted&) const = default;
  };
  // "--numstat -z" as git writes it: per file "a<TAB>d<TAB>path", or
  // "a<TAB>d<TAB>" and then the old and the new path; "-" for binary.
  static std::map<std::string, Counted> numstats(const std::string& out) {
    std::vector<std::string> items;
    std::string item;
    // With -z every field ends in a zero byte, the last one too, so nothing is left in item after
    // the loop.
    for (char ch : out) {
      if (ch == '\0') {
        items.push_back(item);
        item.clear();
      } else {
        item += ch;
      }
    }
    std::map<std::string, Counted> m;
    for (size_t i = 0; i < items.size(); ++i) {
      // Only the first two tabs separate fields. The rest is the path and may hold tabs of its
      // own: "2<TAB>1<TAB>tab<TAB>name.txt" gives the path "tab<TAB>name.txt".
      size_t t1 = items[i].find('\t'), t2 = items[i].find('\t', t1 + 1);
      std::string a = items[i].substr(0, t1), b = items[i].substr(t1 + 1, t2 - t1 - 1);
      std::string path = items[i].substr(t2 + 1);
      // An empty path marks a rename, whose two names follow as items of their own: i + 1 is the
      // old one, i + 2 the new one. The entry is stored under the new name, and both are skipped.
      if (path.empty()) {
        path = items[i + 2];
        i += 2;
      }
      bool binary = a == "-";
      // Binary files have "-" in place of numbers, on which stoll would throw, so they are counted
      // as 0 and 0.
      m[path] = {binary ? 0 : std::stoll(a), binary ? 0 : std::stoll(b), binary};
    }
    return m;
  }

  // Keyed by the current path; a renamed file is found under its new name only.
  static std::map<std::string, Change> by_path(const Diff& d) {
    std::map<std::string, Change> m;
    for (const auto& c : d.Files) m[c.Path] = c;
    return m;
  }
};

TEST_F(DiffTest, ChangesSinceTheBase) {
  fs::path repo = repo_with_base();
  std::string base = sh(repo, "git rev-parse HEAD");
  // Removes the line feed that ends git's output, so that the id compares equal to Base.
  base.pop_back();
  // Replacing "two" by "2" and adding "four" makes two additions and one deletion.
  write_file(repo / "mod.txt", "one\n2\nthree\nfour\n");
  // The move is staged but the extra line is not, so the expected single addition appears only if
  // the working tree is compared with the base, not the index.
  sh(repo, "git rm -q del.txt && git mv ren.txt renamed.txt && echo eta >> renamed.txt");
  write_file(repo / "bin.dat", std::string("\0\1\2\4", 4));
  write_file(repo / "added.txt", "new\n");
  sh(repo, "git add added.txt");
  // Untracked: two lines without a final line feed, an empty file, a
  // script, an ignored file and a repository of its own.
  write_file(repo / "two.txt", "a\nb");
  write_file(repo / "empty.txt", "");
  kiv::testing::write_script(repo / "run.sh", "#!/bin/sh\n");
  write_file(repo / "debug.log", "ignored\n");
  git_init(repo / "inner");
  write_file(repo / "inner/x.txt", "x\n");

  // Asked from a sub-folder: the whole repository counts.
  fs::create_directories(repo / "sub");
  auto d = GitDiff((repo / "sub").string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  // Root is the resolved path, so it is compared with the canonical form in case the temporary
  // folder is reached through a link.
  EXPECT_EQ(d->Root, fs::canonical(repo).string());
  // The name "HEAD" went in; the full commit id must come out.
  EXPECT_EQ(d->Base, base);
  EXPECT_FALSE(d->Truncated);

  std::vector<std::string> order;
  for (const auto& c : d->Files) order.push_back(c.Path);
  // Tracked and untracked files form one list sorted by path, and a deleted file keeps its place
  // in it. The ignored log and the inner repository are absent.
  EXPECT_EQ(order, (std::vector<std::string>{"added.txt", "bin.dat", "del.txt", "empty.txt", "mod.txt",
                                             "renamed.txt", "run.sh", "two.txt"}));
  auto m = by_path(*d);
  struct Want {
    std::string path, status, old_path;
    int64_t add, del;
    bool binary;
  };
  const Want want[] = {
      {"added.txt", "added", "", 1, 0, false},   {"bin.dat", "modified", "", 0, 0, true},
      {"del.txt", "deleted", "", 0, 1, false},   {"empty.txt", "added", "", 0, 0, false},
      {"mod.txt", "modified", "", 2, 1, false},  {"renamed.txt", "renamed", "ren.txt", 1, 0, false},
      {"run.sh", "added", "", 1, 0, false},      {"two.txt", "added", "", 2, 0, false},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    // A path missing from the diff yields a blank entry here, whose empty status then fails the
    // comparison below.
    const Change& c = m[w.path];
    EXPECT_EQ(c.Status, w.status);
    EXPECT_EQ(c.OldPath, w.old_path);
    EXPECT_EQ(c.Additions, w.add);
    EXPECT_EQ(c.Deletions, w.del);
    EXPECT_EQ(c.Binary, w.binary);
  }

  const std::string& p = d->Patch;
  EXPECT_NE(p.find("diff --git a/mod.txt b/mod.txt\n"), std::string::npos);
  EXPECT_NE(p.find("rename from ren.txt\nrename to renamed.txt\n"), std::string::npos);
  // The last line has no line feed but still counts, so the hunk covers two lines and the marker
  // follows the second.
  EXPECT_NE(p.find("diff --git a/two.txt b/two.txt\nnew file mode 100644\n--- /dev/null\n+++ b/two.txt\n"
                   "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"),
            std::string::npos);
  // An empty file gets neither the ---/+++ lines nor a hunk: the next file's section follows its
  // mode line directly.
  EXPECT_NE(p.find("diff --git a/empty.txt b/empty.txt\nnew file mode 100644\ndiff --git"), std::string::npos);
  // For a single line the hunk header says +1 without a count, the way git writes it.
  EXPECT_NE(p.find("diff --git a/run.sh b/run.sh\nnew file mode 100755\n--- /dev/null\n+++ b/run.sh\n"
                   "@@ -0,0 +1 @@\n+#!/bin/sh\n"),
            std::string::npos);
  EXPECT_EQ(p.find("inner"), std::string::npos);
  EXPECT_EQ(p.find("debug.log"), std::string::npos);

  base::ordered_json j = *d;
  // Fields without content are left out: a plain added file has neither old_path nor binary. The
  // indexes follow the order checked above, 5 being renamed.txt and 1 being bin.dat.
  EXPECT_EQ(j["files"][0].dump(), R"({"path":"added.txt","status":"added","additions":1,"deletions":0})");
  EXPECT_EQ(j["files"][5]["old_path"], "ren.txt");
  EXPECT_EQ(j["files"][1]["binary"], true);
}

// Whatever kind of change a file had, its line counts are the ones git's
// own numstat gives (for an untracked file: numstat of it against nothing).
TEST_F(DiffTest, LineCountsAreGitsNumstat) {
  fs::path repo = home / "repo";
  git_init(repo);
  auto put = [&](const std::string& name, std::string_view text) { write_file(repo / name, text); };
  auto run = [&](std::vector<std::string> args) { git_out(repo, std::move(args)); };
  auto chmod_x = [&](const std::string& name) { fs::permissions(repo / name, fs::perms::owner_exec, fs::perm_options::add); };
  // Long enough that a moved file with one added line is still paired with its old name.
  const std::string six = "one\ntwo\nthree\nfour\nfive\nsix\n";
  struct Case {
    std::string path;                  // as the diff lists it
    std::function<void()> base, then;  // before the base commit, after it
    bool untracked = false;
  };
  // All cases share one repository, one commit and one diff, so their paths must not collide. Some
  // changes count differently from what they look like: dropping only the final line feed of
  // "a\nb\n" is one line removed and one added.
  const std::vector<Case> cases = {
      {"edited.txt", [&] { put("edited.txt", "a\nb\nc\n"); }, [&] { put("edited.txt", "a\nB\nc\nd\n"); }},
      {"lf-dropped.txt", [&] { put("lf-dropped.txt", "a\nb\n"); }, [&] { put("lf-dropped.txt", "a\nb"); }},
      {"lf-added.txt", [&] { put("lf-added.txt", "x\ny"); }, [&] { put("lf-added.txt", "x\ny\nz\n"); }},
      // Added and removed lines that look like the patch's own "+++" and
      // "---" lines.
      {"dashes.txt", [&] { put("dashes.txt", "-- a\nkeep\n"); }, [&] { put("dashes.txt", "keep\n++ b\n"); }},
      {"bin-edited.dat", [&] { put("bin-edited.dat", std::string("\0\1", 2)); },
       [&] { put("bin-edited.dat", std::string("\0\2", 2)); }},
      {"became-binary.txt", [&] { put("became-binary.txt", "t\n"); },
       [&] { put("became-binary.txt", std::string("t\0\n", 3)); }},
      {"bin-moved.dat", [&] { put("bin-orig.dat", std::string("b\0b", 3)); },
       [&] { run({"mv", "bin-orig.dat", "bin-moved.dat"}); }},
      {"text-moved.txt", [&] { put("text-orig.txt", six); }, [&] { run({"mv", "text-orig.txt", "text-moved.txt"}); }},
      {"moved-edited.txt", [&] { put("edit-orig.txt", six); },
       [&] {
         // The move comes first, because the new content has to be written to the file under its
         // new name; writing it stays unstaged.
         run({"mv", "edit-orig.txt", "moved-edited.txt"});
         put("moved-edited.txt", six + "seven\n");
       }},
      {"mode.sh", [&] { put("mode.sh", "echo\n"); }, [&] { chmod_x("mode.sh"); }},
      {"mode.bin", [&] { put("mode.bin", std::string("\0x", 2)); }, [&] { chmod_x("mode.bin"); }},
      {"gone.txt", [&] { put("gone.txt", "a\nb\n"); }, [&] { fs::remove(repo / "gone.txt"); }},
      {"staged-empty.txt", [] {}, [&] {
         put("staged-empty.txt", "");
         run({"add", "staged-empty.txt"});
       }},
      {"staged.txt", [] {}, [&] {
         put("staged.txt", "s\n");
         run({"add", "staged.txt"});
       }},
      // Text that the repository's attributes call binary.
      {"attr.nodiff", [&] { put(".gitattributes", "*.nodiff -diff\n"); put("attr.nodiff", "a\n"); },
       [&] { put("attr.nodiff", "b\n"); }},
      {"became-link", [&] { put("became-link", "a\nb\n"); },
       [&] {
         // The file must be gone before the link is made, since creating a link at an existing
         // path fails.
         fs::remove(repo / "became-link");
         fs::create_symlink("edited.txt", repo / "became-link");
       }},
      {"link", [&] { fs::create_symlink("a", repo / "link"); },
       [&] {
         fs::remove(repo / "link");
         fs::create_symlink("b", repo / "link");
       }},
      {"tab\tname.txt", [&] { put("tab\tname.txt", "a\n"); }, [&] { put("tab\tname.txt", "b\nc\n"); }},
      {"new\nline.txt", [&] { put("new\nline.txt", "a\n"); }, [&] { put("new\nline.txt", "b\nc\n"); }},
      {"quote\"back\\slash.txt", [&] { put("quote\"back\\slash.txt", "a\n"); },
       [&] { put("quote\"back\\slash.txt", "b\nc\n"); }},
      {"bell\a and del\x7f.txt", [&] { put("bell\a and del\x7f.txt", "a\n"); },
       [&] { put("bell\a and del\x7f.txt", "b\nc\n"); }},
      {"space and \xc3\xa9.txt", [&] { put("space and \xc3\xa9.txt", "a\n"); },
       [&] { put("space and \xc3\xa9.txt", "b\nc\n"); }},
      {"moved\tto tab.txt", [&] { put("moved-from.txt", six); },
       [&] {
         run({"mv", "moved-from.txt", "moved\tto tab.txt"});
         put("moved\tto tab.txt", "zero\n" + six);
       }},
      {"un-two.txt", [] {}, [&] { put("un-two.txt", "a\nb"); }, true},
      {"un-empty.txt", [] {}, [&] { put("un-empty.txt", ""); }, true},
      {"un-bin.dat", [] {}, [&] { put("un-bin.dat", std::string("x\0y", 3)); }, true},
      {"un\ttab.txt", [] {}, [&] { put("un\ttab.txt", "q\n"); }, true},
  };
  // The two loops must stay apart: a change made before the commit would become part of the base
  // and vanish from the diff.
  for (const auto& c : cases) c.base();
  commit_all(repo);
  for (const auto& c : cases) c.then();

  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  auto got = by_path(*d);
  // Equal sizes mean that nothing beyond the cases is listed, such as the old name of a moved file
  // or the committed .gitattributes.
  EXPECT_EQ(got.size(), cases.size());
  auto tracked = numstats(git_out(repo, {"diff", "-M", "--numstat", "-z", "HEAD", "--"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(got.count(c.path));
    Counted want;
    if (c.untracked) {
      auto one = numstats(git_out(repo, {"diff", "--no-index", "--numstat", "-z", "/dev/null", c.path}));
      ASSERT_EQ(one.size(), 1u);
      // The output describes a single file, so its counts are taken without looking up the name it
      // was stored under.
      want = one.begin()->second;
    } else {
      ASSERT_TRUE(tracked.count(c.path));
      want = tracked[c.path];
    }
    const Change& ch = got[c.path];
    // The outer parentheses keep the commas within the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ((Counted{ch.Additions, ch.Deletions, ch.Binary}), want)
        << ch.Additions << " " << ch.Deletions << " " << ch.Binary << " vs " << want.add << " " << want.del << " "
        << want.binary;
  }
}

// What the patch shows is counted from it; what it leaves open is left to
// git, and once the sections stop matching the list, all the rest is.
TEST(CountFromPatch, SectionsAndWhatTheyLeaveOpen) {
  auto change = [](std::string path, std::string old = "") { return Change{path, old, "modified"}; };
  // counts and binary have one entry for each file; a file left open keeps 0 and 0. open holds the
  // indexes of the files whose counts the patch could not settle.
  struct Case {
    std::string name;
    std::vector<Change> files;
    std::string patch;
    bool cut;
    std::vector<std::pair<int64_t, int64_t>> counts;  // of the files counted
    std::vector<bool> binary;
    std::vector<size_t> open;
  };
  // Counts as two additions and one deletion. The "+++ b/x" line is header and not counted,
  // whereas "+++c" stands inside the hunk and is an added line with the text "++c".
  const std::string hunk = "index 1..2 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n+b\n+++c\n c\n";
  // In the link case two sections, a deletion and a creation, belong to one listed file, which is
  // left open while x behind it is still counted. In the cut case y looks complete, but as the
  // last section of a cut patch it may lack lines. In the out of step case the section for z turns
  // up where y is due, so both stay open.
  const Case cases[] = {
      {"plain and quoted names",
       {change("x"), change("t\tab \"q\" \\ \xc3\xa9"), change("new", "old name")},
       "diff --git a/x b/x\n" + hunk + "diff --git \"a/t\\tab \\\"q\\\" \\\\ \xc3\xa9\" \"b/t\\tab \\\"q\\\" \\\\ \xc3\xa9\"\n" +
           hunk + "\\ No newline at end of file\ndiff --git a/old name b/new\nsimilarity index 90%\n" + hunk,
       false, {{2, 1}, {2, 1}, {2, 1}}, {false, false, false}, {}},
      {"binary marker", {change("b")}, "diff --git a/b b/b\nindex 1..2\nBinary files a/b and b/b differ\n", false,
       {{0, 0}}, {true}, {}},
      {"no hunks",
       {change("m"), change("r", "q"), change("x")},
       "diff --git a/m b/m\nold mode 100644\nnew mode 100755\ndiff --git a/q b/r\nsimilarity index 100%\n"
       "rename from q\nrename to r\ndiff --git a/x b/x\n" + hunk,
       false, {{0, 0}, {0, 0}, {2, 1}}, {false, false, false}, {0, 1}},
      {"file became a link",
       {change("l"), change("x")},
       "diff --git a/l b/l\ndeleted file mode 100644\n" + hunk + "diff --git a/l b/l\nnew file mode 120000\n" + hunk +
           "diff --git a/x b/x\n" + hunk,
       false, {{0, 0}, {2, 1}}, {false, false}, {0}},
      {"cut", {change("x"), change("y"), change("z")}, "diff --git a/x b/x\n" + hunk + "diff --git a/y b/y\n" + hunk,
       true, {{2, 1}, {0, 0}, {0, 0}}, {false, false, false}, {1, 2}},
      {"out of step",
       {change("x"), change("y"), change("z")},
       "diff --git a/x b/x\n" + hunk + "Submodule y 1..2:\ndiff --git a/z b/z\n" + hunk,
       false, {{2, 1}, {0, 0}, {0, 0}}, {false, false, false}, {1, 2}},
      {"nothing", {change("x")}, "", false, {{0, 0}}, {false}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are written into the list passed in, so each case works on a copy.
    auto files = c.files;
    EXPECT_EQ(detail::countFromPatch(files, c.patch, c.cut), c.open);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].Additions, c.counts[i].first) << i;
      EXPECT_EQ(files[i].Deletions, c.counts[i].second) << i;
      EXPECT_EQ(files[i].Binary, c.binary[i]) << i;
    }
  }
}

// A fifo where an untracked file was is neither opened (which would release
// a writer waiting on it) nor read.
TEST_F(DiffTest, UntrackedFifoIsNeverOpened) {
  fs::path repo = repo_with_base();
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0);
  write_file(repo / "plain.txt", "p\n");
  auto top = base::Confined::open(repo.string());
  ASSERT_TRUE(top);
  // Non-blocking, so the read below returns at once if no event came, and the test fails instead
  // of hanging.
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // A new inotify instance numbers its watches from 1, so the fifo is watch 1 and the plain file,
  // added next, is watch 2.
  ASSERT_GE(::inotify_add_watch(in, (repo / "pipe").c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(in, (repo / "plain.txt").c_str(), IN_OPEN), 0);

  // Opening a fifo for reading normally blocks until a writer comes, so a reader that tried it
  // would hang here as well as leave an event.
  EXPECT_FALSE(detail::readUntracked(**top, "pipe"));
  EXPECT_EQ(detail::readUntracked(**top, "plain.txt"), "p\n");
  // Events come in order: the plain file's open shows the watch works, and
  // nothing before it touched the fifo.
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  ASSERT_GT(n, 0);
  auto* ev = reinterpret_cast<inotify_event*>(buf);
  // Only the first event matters: 2 means the plain file was opened first, although the fifo had
  // been asked for before it.
  EXPECT_EQ(ev->wd, 2) << "the fifo was opened";
}

TEST_F(DiffTest, UntrackedFileKinds) {
  fs::path repo = repo_with_base();
  auto top = base::Confined::open(repo.string());
  ASSERT_TRUE(top);
  write_file(repo / "one.txt", "only\n");
  write_file(repo / "nul.bin", std::string("x\0y", 3));
  fs::create_symlink("mod.txt", repo / "link");
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0);
  fs::create_directories(repo / "folder");

  auto one = detail::newFile(**top, "one.txt");
  EXPECT_TRUE(one.listed);
  EXPECT_EQ(one.patch, "diff --git a/one.txt b/one.txt\nnew file mode 100644\n--- /dev/null\n+++ b/one.txt\n"
                       "@@ -0,0 +1 @@\n+only\n");
  auto bin = detail::newFile(**top, "nul.bin");
  // The zero byte makes the file binary, so its lines are not counted and the patch has only the
  // marker line.
  EXPECT_TRUE(bin.change.Binary);
  EXPECT_EQ(bin.change.Additions, 0);
  EXPECT_EQ(bin.patch, "diff --git a/nul.bin b/nul.bin\nnew file mode 100644\nBinary files /dev/null and b/nul.bin differ\n");
  // A link is shown as git stores it, with mode 120000 and the target's name as its content. The
  // patch holds "mod.txt" and no line feed, not the lines of the file it points to.
  auto link = detail::newFile(**top, "link");
  EXPECT_TRUE(link.listed);
  EXPECT_NE(link.patch.find("new file mode 120000\n"), std::string::npos);
  EXPECT_NE(link.patch.find("+mod.txt\n\\ No newline at end of file\n"), std::string::npos);
  // Never waited on, never listed.
  for (auto name : {"pipe", "folder", "folder/", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(detail::newFile(**top, name).listed);
  }
}

TEST_F(DiffTest, PatchIsCappedAtOneMebibyte) {
  fs::path repo = home / "repo";
  git_init(repo);
  // Every one of the 60000 lines changes. The removed lines take 408894 bytes with their signs and
  // the added ones 888894, together about 1.3 million, which is more than the 1048576 of the cap.
  sh(repo, "seq 1 60000 > big.txt && seq 1 3 > zz-tracked.txt");
  commit_all(repo);
  sh(repo, "seq 1 60000 | sed 's/$/ changed/' > big.txt && echo 4 >> zz-tracked.txt");
  write_file(repo / "zz-untracked.txt", "late\n");
  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Truncated);
  EXPECT_LE(d->Patch.size(), kMaxPatch);
  // The cut falls at a line feed and loses less than one line, and no line in this diff reaches
  // 100 bytes. Dropping the whole oversized section would leave far less.
  EXPECT_GT(d->Patch.size(), kMaxPatch - 100);
  EXPECT_EQ(d->Patch.back(), '\n');
  ASSERT_EQ(d->Files.size(), 3u);
  // The files the cut patch shows in part or not at all are counted whole.
  EXPECT_EQ(d->Files[0].Additions, 60000);
  EXPECT_EQ(d->Files[0].Deletions, 60000);
  EXPECT_EQ(d->Files[1].Path, "zz-tracked.txt");
  EXPECT_EQ(d->Files[1].Additions, 1);
  EXPECT_EQ(d->Files[2].Path, "zz-untracked.txt");
  EXPECT_EQ(d->Files[2].Additions, 1);
  // Both names sort after big.txt, so the cut patch never reaches them, and the untracked file is
  // not squeezed into the few bytes left either.
  EXPECT_EQ(d->Patch.find("zz-"), std::string::npos);
}

TEST_F(DiffTest, FileListIsCapped) {
  fs::path repo = home / "repo";
  git_init(repo);
  write_file(repo / "base.txt", "b\n");
  commit_all(repo);
  // The padded names f0001 to f6000 sort in the order of their numbers, so the first and the last
  // entry show which 5000 files were kept.
  sh(repo, "seq -f 'f%04g' 6000 | xargs touch");
  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Truncated);
  ASSERT_EQ(d->Files.size(), kMaxEntries);
  EXPECT_EQ(d->Files.front().Path, "f0001");
  EXPECT_EQ(d->Files.back().Path, "f5000");
}

// The top folder and the base come from one git answer, the id on its last
// line: a line feed in the folder's name must not split it.
TEST_F(DiffTest, TopFolderWithALineFeed) {
  // Split at its first line feed, git's answer would give a Root ending in "line", and the rest of
  // the folder's name would run into the id.
  fs::path repo = home / "line\nfeed";
  repo_with_edit(repo);
  std::string base = git_out(repo, {"rev-parse", "HEAD"});
  base.pop_back();
  auto d = GitDiff(repo.string(), "HEAD");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Root, fs::canonical(repo).string());
  EXPECT_EQ(d->Base, base);
  ASSERT_EQ(d->Files.size(), 1u);
  EXPECT_EQ(d->Files[0].Additions, 1);
}

TEST_F(DiffTest, Refusals) {
  fs::path repo = repo_with_base();
  fs::path plain = other / "plain";
  fs::create_directories(plain);
  // Messages about the base name the repository's resolved top folder, while the one about a
  // missing repository repeats the folder as it was passed in.
  std::string top = fs::canonical(repo).string();
  struct Case {
    std::string name, folder, base;
    const base::Sentinel* err;
    std::string message;
  };
  // An argument starting with a dash gets the same answer as an empty one. "HEAD:mod.txt" names an
  // object that does exist, but a file's content and not a commit, so finding the object is not
  // enough.
  const Case cases[] = {
      {"no repository", plain.string(), "HEAD", &ErrNotGitRepo, "not a git repository: " + plain.string()},
      {"no base", repo.string(), "", &ErrBadRequest, "bad request: no base commit"},
      {"option as base", repo.string(), "-x", &ErrBadRequest, "bad request: no base commit"},
      {"unknown commit", repo.string(), "0123abcd", &ErrBadRequest,
       "bad request: \"0123abcd\" is not a commit in " + top},
      {"not a commit", repo.string(), "HEAD:mod.txt", &ErrBadRequest,
       "bad request: \"HEAD:mod.txt\" is not a commit in " + top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = GitDiff(c.folder, c.base);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(*c.err));
    EXPECT_EQ(d.error().message(), c.message);
  }
}

// A diff of a repository that hangs git fails with git's time-out, not as
// a folder without a repository and not after waiting without end.
TEST_F(DiffTest, HangingGitFailsAtItsTimeLimit) {
  fs::path repo = repo_with_base();
  write_file(repo / "mod.txt", "changed\n");
  // git blocks when it opens the index, because a fifo without a writer never lets a reader
  // through. The folder is still recognisable as a repository.
  sh(repo, "rm .git/index && mkfifo .git/index");
  // Calls the inner function, which takes the time limit as a parameter; the 200 ms reappear as
  // "0.2 s" in the message.
  auto d = detail::gitDiff(repo.string(), "HEAD", 200ms);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(detail::ErrGitKilled)) << d.error().message();
  EXPECT_NE(d.error().message().find("killed after 0.2 s"), std::string::npos) << d.error().message();
}

TEST(GitCapped, CutsAtTheLastLineFeed) {
  kiv::testing::TempDir tmp("kiv-capped");
  // The version line is shorter than 100 bytes, so it comes back whole and unmarked.
  auto whole = detail::gitCapped(tmp.str(), 100, {"--version"}, 20s);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->cut);
  EXPECT_TRUE(whole->text.starts_with("git version"));
  // Five bytes hold only the start of the version line and no line feed, so cutting back to the
  // last complete line leaves nothing. The cut flag is what tells this from a command without
  // output.
  auto cut = detail::gitCapped(tmp.str(), 5, {"--version"}, 20s);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(cut->text, "");
  // A command git rejects is an error, not an empty text.
  auto failed = detail::gitCapped(tmp.str(), 100, {"no-such-command"}, 20s);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace kiv::files::testing
