// Text recognition of image and PDF attachments: the queue of names waiting
// for the one OCR worker, and the engines that turn a file into text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::vault {

// A finished recognition, for the API's broadcast.
struct OCREvent {
  std::string Name;
  std::string Status;  // "done" or "failed"
  std::string Reason;  // empty for "done"
};

// How long one engine run may take before its program is killed.
inline constexpr std::chrono::milliseconds kEngineLimit = std::chrono::seconds(300);

// An engine: the text of the file at the absolute path. kind is "image" or
// "pdf". A stop request kills the running program and its children.
class OCR {
 public:
  virtual ~OCR() = default;
  virtual base::Result<std::string> Text(std::stop_token stop, const std::string& path, std::string_view kind) = 0;
};

// The companion program kiv-ocr (or another program with its command
// line): a path, or a bare name looked up on the daemon's PATH.
class Helper : public OCR {
 public:
  explicit Helper(std::string program) : program_(std::move(program)) {}
  base::Result<std::string> Text(std::stop_token stop, const std::string& path, std::string_view kind) override;
  const std::string& program() const { return program_; }
  std::chrono::milliseconds limit = kEngineLimit;

 private:
  std::string program_;
};

// tesseract for images, pdftotext for PDFs, found on the daemon's PATH.
class Tesseract : public OCR {
 public:
  base::Result<std::string> Text(std::stop_token stop, const std::string& path, std::string_view kind) override;
  std::chrono::milliseconds limit = kEngineLimit;
};

// Runs an engine program (exe, shown as program) with the daemon's own
// folder and environment, in a process group that is killed at the limit or
// on a stop request: its standard output, or an error
// "program: why: trimmed standard error".
base::Result<std::string> run(std::stop_token stop, const std::string& program, const std::string& exe,
                              const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Names waiting for recognition. A name is in `queued` from its enqueue until
// the worker has finished with it, so queuing it again meanwhile adds
// nothing; a recorded failure keeps it out until the daemon restarts.
class queue {
 public:
  // Adds the name unless it is queued or failed; wakes the worker either way.
  void enqueue(std::string_view name);
  // The recorded failure of a name, empty when there is none.
  std::string failure(std::string_view name);
  // The oldest waiting name; nothing when none waits.
  std::optional<std::string> take();
  void fail(std::string_view name, std::string reason);
  void finish(std::string_view name);
  // No name waits or is being recognised.
  bool idle();
  // Waits for a wake-up or a stop request; false when stopped.
  bool wait(std::stop_token stop);

 private:
  std::mutex mu;  // guards pending, queued, failed and woken
  std::deque<std::string> pending;
  std::set<std::string, std::less<>> queued;
  std::map<std::string, std::string, std::less<>> failed;
  // A wake-up of capacity one: a flag under mu plus a notifier.
  bool woken = false;
  std::condition_variable_any wake;
};

}  // namespace kiv::vault
