// A private session bus with an unlocked desktop keyring on it, for tests of
// the real secret-tool: dbus-daemon forks and reports its address and pid,
// gnome-keyring-daemon runs in the foreground as this fixture's child, fed
// a throwaway password. HOME and XDG_RUNTIME_DIR point into a temporary
// folder, so nothing of the machine's own keyring is touched.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_dir.h"

namespace kiv::testing {

class Keyring {
 public:
  Keyring() {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir.path / "home");
    std::filesystem::create_directories(dir.path / "run");
    std::filesystem::permissions(dir.path / "run", std::filesystem::perms::owner_all);
    env = {"HOME=" + (dir.path / "home").string(), "XDG_RUNTIME_DIR=" + (dir.path / "run").string(),
           "PATH=/usr/bin:/bin"};
    base::RunSpec bus;
    bus.argv = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"};
    bus.env = env;
    bus.timeout = 20s;
    auto r = base::run(bus);
    if (!r || r->code != 0) {
      error = "dbus-daemon: " + (r ? r->err : r.error().message());
      return;
    }
    std::string out = r->out;
    size_t nl = out.find('\n');
    address = out.substr(0, nl);
    bus_pid_ = std::atoi(out.substr(nl + 1).c_str());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    base::SpawnSpec ks;
    ks.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    ks.env = env;
    ks.stdin_fd = in[0];
    auto p = base::spawn(ks);
    ::close(in[0]);
    [[maybe_unused]] ssize_t n = ::write(in[1], "throwaway", 9);
    ::close(in[1]);
    if (!p) {
      error = "gnome-keyring-daemon: " + p.error().message();
      return;
    }
    keyring_ = std::move(*p);
    // Ready once the secrets service owns its name on the bus.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      base::RunSpec q;
      q.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
      q.env = env;
      q.timeout = 5s;
      auto a = base::run(q);
      if (a && a->code == 0 && a->out.find("boolean true") != std::string::npos) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    error = "the keyring did not appear on the bus";
  }
  ~Keyring() {
    if (keyring_) {
      keyring_->signal_group(SIGKILL);
      keyring_->wait();
    }
    if (bus_pid_ > 1) ::kill(bus_pid_, SIGTERM);
  }
  // Runs a program on this bus (secret-tool, dbus-send) to its end, the
  // bytes given on its standard input.
  base::Result<base::RunResult> run(std::vector<std::string> argv, std::string input = "") const {
    using namespace std::chrono_literals;
    base::RunSpec spec;
    spec.argv = std::move(argv);
    spec.env = env;
    spec.stdin_data = std::move(input);
    spec.timeout = 20s;
    return base::run(spec);
  }
  // Locks the default collection, as a screen lock or an idle time-out
  // would. Its items stay listed but cannot be read, written or deleted
  // until someone unlocks it, which needs a prompt.
  bool lock() const {
    auto r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:/org/freedesktop/secrets/aliases/default"});
    return r && r->code == 0;
  }

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  TempDir dir{"kiv-keyring"};
  std::vector<std::string> env;  // HOME, XDG_RUNTIME_DIR, PATH, DBUS_SESSION_BUS_ADDRESS
  std::string address;
  bool ready = false;
  std::string error;

 private:
  pid_t bus_pid_ = 0;
  std::unique_ptr<base::Process> keyring_;
};

}  // namespace kiv::testing
