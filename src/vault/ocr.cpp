#include "vault/ocr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/process.h"
#include "base/utf8.h"
#include "vault/vault.h"

namespace kiv::vault {
namespace {

// How long one engine run may take before it is killed.
constexpr auto kEngineTimeout = std::chrono::seconds(300);

// Runs an engine program to its end: its standard output, or an error
// "program: why: trimmed standard error".
base::Result<std::string> runProgram(const std::string& program, const std::string& exe,
                                     const std::vector<std::string>& args) {
  base::RunSpec spec;
  spec.argv.push_back(exe);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  spec.timeout = kEngineTimeout;
  auto r = base::run(spec);
  if (!r) return std::unexpected(r.error().wrap(program));
  if (!r->ok()) {
    std::string why = r->timed_out ? "killed: timed out" : base::exit_text(*r);
    return base::fail_plain(program + ": " + why + ": " + std::string(base::trim(r->err)));
  }
  return std::move(r->out);
}

}  // namespace

void queue::enqueue(std::string_view name) {
  std::lock_guard lk(mu);
  auto f = failed.find(name);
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

std::string queue::take() {
  std::lock_guard lk(mu);
  if (pending.empty()) return {};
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

bool queue::wait(std::stop_token stop) {
  std::unique_lock lk(mu);
  wake.wait(lk, stop, [&] { return woken; });
  woken = false;
  return !stop.stop_requested();
}

void Vault::enqueue(std::string_view name) { q.enqueue(name); }

base::Result<std::string> Helper::Text(std::stop_token, const std::string& path, std::string_view) {
  struct stat st;
  if (program_.find('\0') != std::string::npos || ::stat(program_.c_str(), &st) != 0)
    return base::fail_plain("OCR helper " + program_ +
                            " not found; build kiv-ocr and place it next to kivd, or pass --ocr-helper");
  return runProgram(program_, program_, {path});
}

base::Result<std::string> Tesseract::Text(std::stop_token, const std::string& path, std::string_view kind) {
  std::string program = kind == "pdf" ? "pdftotext" : "tesseract";
  auto pathValue = base::env_get(base::environ_list(), "PATH").value_or("");
  auto found = base::look_path(program, pathValue);
  if (!found) return base::fail_plain(program + " not found on PATH; install tesseract-ocr and poppler-utils");
  if (kind == "pdf") return runProgram(program, *found, {"-layout", path, "-"});
  return runProgram(program, *found, {path, "stdout"});
}

}  // namespace kiv::vault
