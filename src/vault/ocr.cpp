/*
 * Turns attachments into text with external programs and re-indexes the notes that embed them.
 * ocrLoop takes a name from the queue, runOCR passes the file to the configured engine, saves the
 * text in a sidecar file and indexes the notes again. The queue methods lock the queue's own
 * mutex, so other threads can add names while an engine runs. A name that was taken stays in the
 * queued set until finish, so the worker has to call finish for it whatever the outcome. Both
 * engines end in run, which starts the child process.
 */
#include "vault/ocr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "vault/parse.h"
#include "vault/vault.h"

namespace kiv::vault {

base::Result<std::string> run(std::stop_token stop, const std::string& program, const std::string& exe,
                              const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  base::RunSpec spec;
  spec.argv.push_back(exe);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  // The recognition library's OpenMP threads spin while they wait: on a busy
  // machine one page took seconds instead of a fraction of one.
  spec.env.emplace_back("OMP_THREAD_LIMIT=1");
  spec.timeout = limit;
  spec.stop = stop;
  auto r = base::run(spec);
  if (!r) return std::unexpected(r.error().wrap(program));
  if (!r->ok()) {
    // Cancellation is tested before the timeout, so a run marked as both is reported as stopped.
    std::string why = r->cancelled   ? "killed: stopped"
                      : r->timed_out ? "killed: timed out"
                                     : base::exit_text(*r);
    return base::fail_plain(base::with_output(program + ": " + why, base::trim(r->err)));
  }
  return std::move(r->out);
}

void queue::enqueue(std::string_view name) {
  std::lock_guard lk(mu);
  auto f = failed.find(name);
  // Only a failure with a non-empty reason keeps a name out, which matches failure(), where an
  // empty reason means none.
  if (!queued.contains(name) && (f == failed.end() || f->second.empty())) {
    queued.emplace(name);
    pending.emplace_back(name);
  }
  // Capacity one: a wake-up already waiting covers this one.
  woken = true;
  wake.notify_one();
}

std::string queue::failure(std::string_view name) {
  std::lock_guard lk(mu);
  auto f = failed.find(name);
  return f == failed.end() ? std::string() : f->second;
}

std::optional<std::string> queue::take() {
  std::lock_guard lk(mu);
  if (pending.empty()) return std::nullopt;
  // The name leaves pending but stays in queued, so an enqueue during recognition does not add it
  // a second time.
  std::string name = std::move(pending.front());
  pending.pop_front();
  return name;
}

void queue::fail(std::string_view name, std::string reason) {
  std::lock_guard lk(mu);
  failed[std::string(name)] = std::move(reason);
}

void queue::finish(std::string_view name) {
  std::lock_guard lk(mu);
  if (auto it = queued.find(name); it != queued.end()) queued.erase(it);
}

bool queue::idle() {
  std::lock_guard lk(mu);
  return queued.empty();
}

bool queue::wait(std::stop_token stop) {
  std::unique_lock lk(mu);
  // The predicate covers a wake-up sent before the wait began as well as a spurious one.
  wake.wait(lk, stop, [&] { return woken; });
  // One flag is enough for many names because the worker drains pending before it waits. Three
  // names added while it is busy set the flag once; it takes all three, finds the flag set, looks
  // again, and only then sleeps.
  woken = false;
  return !stop.stop_requested();
}

void Vault::enqueue(std::string_view name) { q.enqueue(name); }

bool Vault::OCRIdle() { return q.idle(); }

void Vault::ocrLoop(std::stop_token stop) {
  for (;;) {
    auto name = q.take();
    if (!name) {
      if (!q.wait(stop)) return;
      continue;
    }
    auto out = runOCR(stop, *name);
    // The failure is recorded before finish, so there is no moment when the name is neither queued
    // nor failed and could be added again.
    if (out.Status == "failed") q.fail(*name, out.Reason);
    // An empty status means the name was skipped or the run was stopped, and nothing is announced.
    // The event goes out before finish, so idle() does not yet count this name as done while the
    // handler runs.
    if (!out.Status.empty()) OnOCR(OCREvent{*name, out.Status, out.Reason});
    q.finish(*name);
    if (stop.stop_requested()) return;
  }
}

Vault::OCROutcome Vault::runOCR(std::stop_token stop, const std::string& name) {
  // Names come from uploads and from the embeds of notes: only a bare name
  // can be an attachment.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  const std::string dir(kAttachDir);
  const std::string file = dir + "/" + name;
  // An existing sidecar ends the job without an event, so a name queued again later does not run
  // the engine twice.
  if (root->stat(file + std::string(kSidecarSuffix))) return {};
  // The engine gets a plain path, which the kernel resolves without the
  // handle's confinement: neither the folder nor the file may be a link.
  auto folder = root->lstat(dir);
  auto st = root->lstat(file);
  if (!folder || !S_ISDIR(folder->st_mode) || !st || !S_ISREG(st->st_mode)) return {};
  if (!ocr) return {"failed", "no OCR engine configured"};

  auto text = ocr->Text(stop, root->real_path() + "/" + file, kindOf(name));
  // A stop also makes the engine return an error. Testing it first keeps a shutdown from being
  // reported as a failed recognition.
  if (stop.stop_requested()) return {};
  if (!text) {
    base::logf("vault: ocr {}: {}", name, text.error());
    return {"failed", text.error().message()};
  }
  if (auto w = WriteAtomic(*root, file + std::string(kSidecarSuffix), *text); !w)
    return {"failed", "writing sidecar: " + w.error().message()};

  // Taken only now, so the lock is not held during the engine run, which may last minutes.
  std::lock_guard lk(mu);
  std::vector<std::string> paths;
  {
    // The paths are collected first so that the statement and the lease end with this block,
    // before inTx opens its transactions.
    auto l = db->lease();
    auto q = l.prepare("SELECT DISTINCT path FROM embeds WHERE name = ?");
    if (!q) return {"failed", q.error().message()};
    (*q)->bind(1, name);
    if (auto rows = (*q)->each([&] { paths.push_back((*q)->col_text(0)); }); !rows)
      return {"failed", rows.error().message()};
  }
  // A transaction per note: one that fails is logged, the others are still indexed, and the
  // outcome stays "done".
  for (const auto& path : paths)
    if (auto r = inTx([&](base::Tx& tx) { return indexFile(tx, path); }); !r)
      base::logf("vault: index {} after ocr: {}", path, r.error());
  return {"done", ""};
}

namespace {

base::Result<std::string> onPath(std::string_view program) {
  auto pathValue = base::env_get(base::environ_list(), "PATH").value_or("");
  return base::look_path(program, pathValue);
}

}  // namespace

base::Result<std::string> Helper::Text(std::stop_token stop, const std::string& path, std::string_view) {
  auto missing = [&] {
    return base::fail_plain("OCR helper " + program_ +
                            " not found; `make` builds kiv-ocr beside kivd, or pass --ocr-helper");
  };
  std::string exe = program_;
  // A bare name is looked up on PATH; a name with a slash is used as it is. For the latter only a
  // missing file gets the install hint, and other stat errors are left for run to report.
  if (exe.find('/') == std::string::npos) {
    auto found = onPath(exe);
    if (!found) return missing();
    exe = *found;
  } else if (struct stat st; ::stat(exe.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return missing();
  }
  return run(stop, program_, exe, {path}, limit);
}

base::Result<std::string> Tesseract::Text(std::stop_token stop, const std::string& path, std::string_view kind) {
  std::string program = kind == "pdf" ? "pdftotext" : "tesseract";
  auto found = onPath(program);
  if (!found) return base::fail_plain(program + " not found on PATH; install tesseract-ocr and poppler-utils");
  // run returns standard output, so both programs are told to write there: pdftotext by "-" as its
  // output file, tesseract by "stdout". Any kind other than "pdf" goes to tesseract.
  if (kind == "pdf") return run(stop, program, *found, {"-layout", path, "-"}, limit);
  return run(stop, program, *found, {path, "stdout"}, limit);
}

}  // namespace kiv::vault
