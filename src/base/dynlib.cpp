#include "base/dynlib.h"

#include <dlfcn.h>

#include "base/log.h"

namespace kiv::base {

DynLib::DynLib(std::string what, std::vector<std::string> names) : what_(std::move(what)), names_(std::move(names)) {}

void DynLib::load() {
  std::call_once(once_, [this] {
    for (const auto& n : names_) {
      // RTLD_LOCAL: the library's symbols must not stand in for anyone else's.
      handle_ = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_) {
        error_.clear();
        return;
      }
      const char* e = ::dlerror();
      std::string why = e ? e : "cannot be opened";
      // The loader starts with the name it was given when it found no such
      // file; said once is enough.
      if (why.starts_with(n + ": ")) why.erase(0, n.size() + 2);
      if (!error_.empty()) error_ += "; ";
      error_ += n + ": " + why;
    }
    if (names_.empty()) error_ = "no file to load it from";
    logf("{} cannot be loaded: {}", what_, error_);
  });
}

void* DynLib::symbol(const char* name) {
  load();
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

std::string DynLib::error() {
  load();
  return handle_ ? std::string() : error_;
}

}  // namespace kiv::base
