// A shared library opened the first time one of its calls is made. The heavy
// libraries that only some requests need (HTTP with its TLS and Kerberos
// stack, the keyring with GLib) are reached this way instead of being linked:
// the dynamic loader would otherwise map and relocate some forty libraries at
// every start of the daemon and at every run of the tmux shim.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kiv::base {

class DynLib {
 public:
  // what names the library for people ("libcurl"); names are the files
  // tried in order, like "libcurl.so.4". A load that fails is logged once:
  // "<what> cannot be loaded: " and the error below.
  DynLib(std::string what, std::vector<std::string> names);
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // The symbol, or nullptr when the library or the symbol is missing; the
  // library is opened by the first call and stays open.
  void* symbol(const char* name);
  template <class F>
  F* function(const char* name) {
    return reinterpret_cast<F*>(symbol(name));
  }
  // Why the library could not be opened, "<name>: <loader's error>" for
  // each name tried, joined by "; "; empty once it is open.
  std::string error();

 private:
  void load();

  std::string what_;
  std::vector<std::string> names_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kiv::base
