#include "base/dynlib.h"

#include <dlfcn.h>

#include "base/log.h"

namespace kiv::base {

DynLib::DynLib(std::initializer_list<const char*> names) : names_(names.begin(), names.end()) {}

void DynLib::load() {
  std::call_once(once_, [this] {
    for (const auto& n : names_) {
      // RTLD_LOCAL: the library's symbols must not stand in for anyone else's.
      handle_ = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_) return;
      const char* e = ::dlerror();
      error_ = e ? e : "cannot open " + n;
    }
    logf("cannot load {}: {}", names_.empty() ? "" : names_.front(), error_);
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
