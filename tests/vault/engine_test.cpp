// The two OCR engines against stand-in programs that the tests write: what
// command lines they run, what they make of failures, and that a program
// that overruns or is cancelled goes with everything it started.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/path_first.h"
#include "tests/support/temp_dir.h"
#include "vault/ocr.h"

namespace kiv::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_script;

// PATH for the duration of a test: a bin/ of fakes first, then the system.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin); }

  // A stand-in that records its argv, one per line, and prints out.
  void fake(const std::string& name, const std::string& out) {
    write_script(bin / name, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + (tmp.path / (name + ".argv")).string() +
                                 "\nprintf '%s' '" + out + "'\n");
  }
  std::string argv(const std::string& name) { return read_file(tmp.path / (name + ".argv")); }

  TempDir tmp{"kivengine"};
  fs::path bin = tmp.path / "bin";
  kiv::testing::PathFirst path{bin};
};

TEST_F(EngineTest, TesseractRunsOneProgramPerKind) {
  fake("tesseract", "picture text\n");
  fake("pdftotext", "  page text  \n");
  Tesseract t;
  auto img = t.Text({}, "/n/attachments/a.png", "image");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(*img, "picture text\n");
  EXPECT_EQ(argv("tesseract"), "/n/attachments/a.png\nstdout\n");
  auto pdf = t.Text({}, "/n/attachments/b.pdf", "pdf");
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_EQ(*pdf, "  page text  \n");  // unchanged
  EXPECT_EQ(argv("pdftotext"), "-layout\n/n/attachments/b.pdf\n-\n");

  fs::remove(bin / "pdftotext");
  ::setenv("PATH", bin.c_str(), 1);
  auto missing = t.Text({}, "/n/attachments/b.pdf", "pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pdftotext not found on PATH; install tesseract-ocr and poppler-utils");
}

TEST_F(EngineTest, HelperFoundMissingAndFailing) {
  fake("kiv-ocr", "both kinds\n");
  // A bare name is looked up on PATH; the kind is not passed.
  Helper bare("kiv-ocr");
  auto r = bare.Text({}, "/n/attachments/c.pdf", "pdf");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "both kinds\n");
  EXPECT_EQ(argv("kiv-ocr"), "/n/attachments/c.pdf\n");

  for (const std::string& program : std::vector<std::string>{"no-such-ocr", (tmp.path / "nowhere" / "kiv-ocr").string()}) {
    auto m = Helper(program).Text({}, "/x.png", "image");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("OCR helper " + program + " not found; ")) << m.error().message();
    EXPECT_TRUE(m.error().message().ends_with("or pass --ocr-helper")) << m.error().message();
  }

  // One recognition thread, whatever the daemon's environment says: they
  // spin while they wait.
  ::setenv("OMP_THREAD_LIMIT", "8", 1);
  write_script(bin / "env-ocr", "#!/bin/sh\necho \"$OMP_THREAD_LIMIT\"\n");
  auto threads = Helper("env-ocr").Text({}, "/x.png", "image");
  ::unsetenv("OMP_THREAD_LIMIT");
  EXPECT_EQ(threads.value_or(""), "1\n");

  write_script(bin / "bad-ocr", "#!/bin/sh\necho partial\necho '  cannot open PDF /x.pdf  ' >&2\nexit 1\n");
  auto bad = Helper((bin / "bad-ocr").string()).Text({}, "/x.pdf", "pdf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), (bin / "bad-ocr").string() + ": exit status 1: cannot open PDF /x.pdf");
  // Nothing on standard error: the failure ends with how the helper ended.
  write_script(bin / "mute-ocr", "#!/bin/sh\necho partial\nexit 2\n");
  auto mute = Helper((bin / "mute-ocr").string()).Text({}, "/x.pdf", "pdf");
  ASSERT_FALSE(mute);
  EXPECT_EQ(mute.error().message(), (bin / "mute-ocr").string() + ": exit status 2");
}

// A helper that starts a child holding its output pipe and then hangs:
// both must go at the limit, and on a stop request at once.
TEST_F(EngineTest, OverrunAndCancelKillTheWholeGroup) {
  std::string pidfile = (tmp.path / "child").string();
  write_script(bin / "hang-ocr", "#!/bin/sh\necho 'still thinking' >&2\nsleep 1000 &\necho $! > " + pidfile +
                                     ".tmp\nmv " + pidfile + ".tmp " + pidfile + "\nsleep 1000\n");
  auto child_gone = [&] {
    pid_t child = std::atoi(read_file(pidfile).c_str());
    if (child <= 1) return false;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      // Reaped by init once killed; a zombie is as good as gone.
      std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
      if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    return false;
  };

  Helper h("hang-ocr");
  // The limit must not come before the shell has started its child and said
  // so; a busy machine gets a longer one. Each run's child must go with it.
  base::Result<std::string> r = std::unexpected(base::Error("not run"));
  for (auto limit = 1s; limit <= 64s && !fs::exists(pidfile); limit *= 2) {
    fs::remove(pidfile);
    h.limit = limit;
    auto over = std::async(std::launch::async, [&] { return h.Text({}, "/x.png", "image"); });
    ASSERT_EQ(over.wait_for(limit + 60s), std::future_status::ready);
    r = over.get();
    ASSERT_FALSE(r);
    if (fs::exists(pidfile)) {
      EXPECT_TRUE(child_gone());
    }
  }
  ASSERT_TRUE(fs::exists(pidfile)) << "the helper never got as far as its child";
  EXPECT_EQ(r.error().message(), "hang-ocr: killed: timed out: still thinking");

  fs::remove(pidfile);
  h.limit = kEngineLimit;
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return h.Text(stop.get_token(), "/x.png", "image"); });
  for (auto end = std::chrono::steady_clock::now() + 30s; !fs::exists(pidfile) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  stop.request_stop();
  ASSERT_EQ(cancelled.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(child_gone());
}

}  // namespace
}  // namespace kiv::vault
