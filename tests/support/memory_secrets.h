// A secret store in memory for tests of the integrations, counting its calls
// and able to fail them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "integrations/errors.h"
#include "integrations/secrets.h"

namespace kiv::testing {

class MemorySecrets : public integrations::Secrets {
 public:
  base::Status Delete(std::string_view name) override {
    std::lock_guard lk(mu);
    log.push_back("delete " + std::string(name));
    if (auto st = fault("delete"); !st) return st;
    items.erase(std::string(name));
    return {};
  }
  base::Result<std::string> Get(std::string_view name) override {
    std::lock_guard lk(mu);
    ++gets;
    auto it = items.find(std::string(name));
    if (it == items.end()) return base::fail(integrations::ErrNoSuchSecret, name);
    return it->second;
  }
  base::Status Set(std::string_view name, std::string_view value) override {
    std::lock_guard lk(mu);
    log.push_back("set " + std::string(name));
    if (auto st = fault("set"); !st) return st;
    items[std::string(name)] = std::string(value);
    return {};
  }
  bool has(const std::string& name) {
    std::lock_guard lk(mu);
    return items.count(name) > 0;
  }
  std::string value(const std::string& name) {
    std::lock_guard lk(mu);
    return items.count(name) ? items[name] : "";
  }

  std::mutex mu;
  std::map<std::string, std::string> items;
  std::vector<std::string> log;  // "set <name>", "delete <name>" in call order
  int gets = 0;                  // reads, of any name
  // Writes and deletes counted from 1; the one numbered fail_at fails.
  int calls = 0;
  int fail_at = 0;

 private:
  base::Status fault(const char* what) {
    if (++calls == fail_at) return base::fail_plain(std::string("injected ") + what + " failure");
    return {};
  }
};

}  // namespace kiv::testing
