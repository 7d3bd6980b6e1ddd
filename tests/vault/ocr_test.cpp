/*
 * Tests how a vault recognises text in attachments, with a steerable engine in place of a real
 * one. Uploads and embeds in notes queue names; once Start() has been called, queued files go to
 * FakeEngine::Text one after another, and the outcome arrives in events through OnOCR. Recognised
 * text is kept in a sidecar file next to the attachment. Text and the callback run while the test
 * goes on, so engine and fixture each guard their state with a mutex and a condition variable.
 * Tests usually set an answer, failure or hold before the worker can reach the file.
 */
#include <sys/stat.h>

#include <map>

#include "base/byte_source.h"
#include "base/id.h"
#include "tests/vault/vault_fixture.h"

namespace kiv::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Distinct PNG uploads: the signature, then a tag.
std::string png(const std::string& tag) { return "\x89PNG\r\n\x1a\n"s + tag; }
// The name an upload of png(tag) is stored under.
std::string stored(const std::string& tag) { return base::sha256_hex(png(tag)) + ".png"; }

// An engine the test steers: it counts runs per file name, answers a text
// or an error per name, and can hold a run until released (or stopped).
class FakeEngine : public OCR {
 public:
  // The run is counted before any waiting, so waitRun() can see a run that is still held. After
  // that a configured failure wins over a configured text, and a name with neither yields "words".
  base::Result<std::string> Text(std::stop_token stop, const std::string& path, std::string_view) override {
    std::string name = fs::path(path).filename().string();
    std::unique_lock lk(mu);
    ++runs[name];
    paths.push_back(path);
    cv.notify_all();
    if (hold == name) {
      // The wait gives up the mutex, so the test can still call release() or count(). It also ends
      // when the token is stopped, which lets Close() finish during a held run.
      cv.wait(lk, stop, [&] { return hold.empty(); });
      if (stop.stop_requested()) return base::fail_plain("stopped");
    }
    if (auto f = fail.find(name); f != fail.end()) return base::fail_plain(f->second);
    auto t = text.find(name);
    // An empty text set through answer() is returned as it is; the default applies to names
    // without an entry.
    return t == text.end() ? std::string("words") : t->second;
  }
  void answer(const std::string& name, std::string t) {
    std::lock_guard lk(mu);
    text[name] = std::move(t);
  }
  // An empty reason removes the failure, so the next run of that name succeeds.
  void failWith(const std::string& name, std::string reason) {
    std::lock_guard lk(mu);
    if (reason.empty()) {
      fail.erase(name);
    } else {
      fail[name] = std::move(reason);
    }
  }
  // One name can be held at a time. Setting another does not free a run already waiting, because
  // that run waits for hold to become empty.
  void holdOn(const std::string& name) {
    std::lock_guard lk(mu);
    hold = name;
  }
  void release() {
    std::lock_guard lk(mu);
    hold.clear();
    cv.notify_all();
  }
  // True means that a run has begun, not that it has ended. Looking up runs[name] adds an entry of
  // 0 for an unknown name, as count() does too, so a loop over runs can meet names that were
  // merely asked for.
  bool waitRun(const std::string& name) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return runs[name] > 0; });
  }
  int count(const std::string& name) {
    std::lock_guard lk(mu);
    return runs[name];
  }

  std::mutex mu;
  // The plain condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv;
  std::map<std::string, int> runs;
  std::vector<std::string> paths;
  std::string hold;
  std::map<std::string, std::string> fail, text;
};

class OCRTest : public ::testing::Test {
 protected:
  // The vault is opened but not started, so a test can queue files and set up the engine before
  // the first run.
  void SetUp() override {
    notes = tmp.path / "notes";
    open();
  }
  // The release comes first so that no run is still held when the vault closes. Closing here
  // matters as well: events, cv and mu are declared after v and are destroyed before it, and the
  // callback uses all three.
  void TearDown() override {
    engine->release();
    if (v) {
      EXPECT_TRUE(v->Close());
    }
  }
  void open() {
    // The same engine object is passed on each opening, so its run counts carry over a restart.
    auto r = Vault::Open(notes.string(), (tmp.path / "index.db").string(), engine);
    ASSERT_TRUE(r) << r.error().message();
    v = std::move(*r);
    v->OnOCR = [this](const OCREvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // The old vault is closed before the events are cleared, so none of its late outcomes can be
  // taken for one of the new vault.
  void restart() {
    ASSERT_TRUE(v->Close());
    v.reset();
    {
      std::lock_guard lk(mu);
      events.clear();
    }
    open();
    v->Start();
  }
  std::string upload(const std::string& content) {
    base::StringSource src(content);
    auto up = v->SaveAttachment("x.png", src);
    EXPECT_TRUE(up) << up.error().message();
    return up ? up->Name : "";
  }
  // An event that is already in the list counts at once, so waiting for a second outcome of one
  // name needs the list cleared first. The time limit turns a lost event into a failure instead of
  // a hang.
  bool waitEvent(const std::string& name) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] {
      for (auto& e : events)
        if (e.Name == name) return true;
      return false;
    });
  }
  std::vector<OCREvent> eventsFor(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<OCREvent> out;
    for (auto& e : events)
      if (e.Name == name) out.push_back(e);
    return out;
  }
  std::string sidecar(const std::string& name) { return read_file(notes / "attachments" / (name + ".ocr.txt")); }
  bool hasSidecar(const std::string& name) { return fs::exists(notes / "attachments" / (name + ".ocr.txt")); }

  TempDir tmp{"kivocr"};
  fs::path notes;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Vault> v;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OCREvent> events;
};

TEST_F(OCRTest, OneRunPerQueuedNameInOrderAndNoneForDoneFiles) {
  v->Start();
  std::string first = stored("first");
  // Holding the first run keeps the rest in the queue until everything below is prepared.
  engine->holdOn(first);
  upload(png("first"));
  ASSERT_TRUE(engine->waitRun(first));
  // While the worker is busy: a name queued twice, and one that already
  // has its text.
  std::string twice = upload(png("twice"));
  ASSERT_EQ(upload(png("twice")), twice);
  // The upload runs first and queues the file; its text then appears before the worker gets there.
  // The worker therefore has to look for the sidecar when the file's turn comes.
  write_file(notes / "attachments" / (upload(png("done")) + ".ocr.txt"), "earlier text");
  std::string empty = upload(png("empty"));
  engine->answer(empty, "");
  engine->release();

  // This name was queued last, so its event means that the earlier ones are finished.
  ASSERT_TRUE(waitEvent(empty));
  EXPECT_EQ(engine->count(twice), 1);
  EXPECT_EQ(eventsFor(twice).size(), 1u);
  {
    std::lock_guard lk(engine->mu);
    for (auto& [name, runs] : engine->runs)
      if (name != first && name != twice && name != empty) ADD_FAILURE() << "ran " << name;
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(events.size(), 3u);  // first, twice, empty: the done one gave none
    EXPECT_EQ(events[0].Name, first);
    EXPECT_EQ(events[1].Name, twice);
    EXPECT_EQ(events[2].Status, "done");
    EXPECT_EQ(events[2].Reason, "");
  }
  // A picture without words still gets a sidecar, an empty one, and that makes it "done" rather
  // than "pending".
  EXPECT_TRUE(hasSidecar(empty));
  EXPECT_EQ(sidecar(empty), "");
  EXPECT_EQ(sidecar(first), "words");
  EXPECT_EQ(v->attachment(empty).OCR, "done");
  // The engine gets the absolute path below the notes folder's real path.
  std::lock_guard lk(engine->mu);
  EXPECT_EQ(engine->paths.front(), fs::canonical(notes).string() + "/attachments/" + first);
}

TEST_F(OCRTest, FailureIsKeptUntilTheNextStart) {
  v->Start();
  std::string name = stored("bad");
  engine->failWith(name, "cannot read picture");
  upload(png("bad"));
  ASSERT_TRUE(waitEvent(name));
  auto e = eventsFor(name);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Status, "failed");
  EXPECT_EQ(e[0].Reason, "cannot read picture");
  EXPECT_EQ(v->attachment(name).OCR, "failed");
  EXPECT_FALSE(hasSidecar(name));

  // Neither a new upload of the same bytes nor a note embedding it retries.
  upload(png("bad"));
  ASSERT_TRUE(v->Save("n.md", "![[" + name + "]]", ""));
  // There is no event for a run that does not happen. A further upload goes through the queue
  // behind the others, and its event shows that the worker has passed them.
  std::string other = upload(png("other"));
  ASSERT_TRUE(waitEvent(other));
  EXPECT_EQ(engine->count(name), 1);

  // A new vault (the next daemon start) tries it once more.
  engine->failWith(name, "");
  restart();
  ASSERT_TRUE(waitEvent(name));
  // One run from before the restart and one after it.
  EXPECT_EQ(engine->count(name), 2);
  EXPECT_EQ(v->attachment(name).OCR, "done");
}

TEST_F(OCRTest, CloseDuringARunLeavesNoTrace) {
  std::string name = upload(png("slow"));
  engine->holdOn(name);
  v->Start();
  ASSERT_TRUE(engine->waitRun(name));
  // The held run ends through its stop token, and the engine answers with an error. That error
  // must not be recorded as a failure of the picture.
  ASSERT_TRUE(v->Close());
  v.reset();
  EXPECT_TRUE(eventsFor(name).empty());
  EXPECT_FALSE(hasSidecar(name));

  // Without this the hold would still be in force and stop the run after the reopening.
  engine->release();
  open();
  EXPECT_EQ(v->attachment(name).OCR, "pending");  // no failure recorded
  v->Start();
  ASSERT_TRUE(waitEvent(name));
  EXPECT_EQ(eventsFor(name)[0].Status, "done");
}

TEST_F(OCRTest, LinksAreNeverHandedToTheEngine) {
  // attachments/ itself a link (inside the notes folder, so the handle
  // follows it and the note's embed queues the name).
  fs::create_directories(notes / "elsewhere");
  write_file(notes / "elsewhere" / "pic.png", png("linked"));
  fs::create_directory_symlink("elsewhere", notes / "attachments");
  v->Start();
  ASSERT_TRUE(v->Save("n.md", "![[pic.png]]", ""));
  // Nothing is reported for a refused link, so the test polls until the queue is idle.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!v->OCRIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(v->OCRIdle());
  EXPECT_EQ(engine->count("pic.png"), 0);
  EXPECT_TRUE(eventsFor("pic.png").empty());

  // A file that is a link, in a real folder.
  fs::remove(notes / "attachments");
  fs::create_directories(notes / "attachments");
  fs::create_symlink("../elsewhere/pic.png", notes / "attachments" / "pic.png");
  ASSERT_TRUE(v->Save("m.md", "![[pic.png]] again", ""));
  std::string real = upload(png("real"));
  ASSERT_TRUE(waitEvent(real));
  EXPECT_EQ(engine->count("pic.png"), 0);
}

TEST_F(OCRTest, RecognisedTextIsSearchable) {
  v->Start();
  std::string name = stored("scan");
  engine->answer(name, "zebra crossing");
  // The note embeds it before the upload; the recognition re-indexes it.
  ASSERT_TRUE(v->Save("scan.md", "# Scan\n\n![[" + name + "]]\n", ""));
  upload(png("scan"));
  ASSERT_TRUE(waitEvent(name));
  EXPECT_EQ(sidecar(name), "zebra crossing");
  // The note's own text has no "zebra", so a hit can come only from the recognised text. It names
  // the note as the result and the picture as the place.
  auto hits = v->Search("zebra", 10);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Path, "scan.md");
  EXPECT_EQ((*hits)[0].Where, "ocr");
  EXPECT_EQ((*hits)[0].Attachment, name);
}

TEST_F(OCRTest, NoEngineFailsWithItsReason) {
  ASSERT_TRUE(v->Close());
  v.reset();
  engine.reset();
  auto r = Vault::Open(notes.string(), (tmp.path / "index.db").string(), nullptr);
  ASSERT_TRUE(r);
  v = std::move(*r);
  // The hook is set by hand because open() would pass the engine member, and this vault was opened
  // with a null engine.
  v->OnOCR = [this](const OCREvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
    cv.notify_all();
  };
  v->Start();
  std::string name = upload(png("none"));
  ASSERT_TRUE(waitEvent(name));
  EXPECT_EQ(eventsFor(name)[0].Status, "failed");
  EXPECT_EQ(eventsFor(name)[0].Reason, "no OCR engine configured");
  engine = std::make_shared<FakeEngine>();  // for TearDown
}

}  // namespace
}  // namespace kiv::vault
