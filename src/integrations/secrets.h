// The secret store: every token and OAuth client secret of the integrations,
// never the state file. On this platform the desktop keyring, reached through
// `secret-tool` over the session D-Bus; each secret is one item with the
// attributes service = the daemon's service name and account = the secret's
// name, holding the value as lower-case hexadecimal.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::integrations {

// Values are bytes, at most this many each.
inline constexpr size_t kMaxSecretBytes = 1800;

class Secrets {
 public:
  virtual ~Secrets() = default;
  // Deleting a name that does not exist succeeds.
  virtual base::Status Delete(std::string_view name) = 0;
  // ErrNoSuchSecret when there is no item of that name.
  virtual base::Result<std::string> Get(std::string_view name) = 0;
  // Creates the item or replaces its value.
  virtual base::Status Set(std::string_view name, std::string_view value) = 0;
};

// Names are "^[a-z0-9-]{1,40}$".
bool valid_secret_name(std::string_view name);

// "dev.kiv.daemon" for the default data directory (compared as typed), else
// that name, "." and the first 12 hex characters of the SHA-256 of the data
// directory's path, so two daemons never share items.
std::string KeychainService(std::string_view data_dir, std::string_view default_dir);

inline constexpr const char* kSecretTool = "/usr/bin/secret-tool";

class Keychain : public Secrets {
 public:
  // The tool and its time limit are parameters so that tests can pass a fake.
  explicit Keychain(std::string service, std::string tool = kSecretTool,
                    std::chrono::milliseconds limit = std::chrono::seconds(15));

  std::string Service;

  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;

 private:
  struct Ran {
    int status = -1;  // -1: ended by a signal, also the kill at the limit
    std::string out, err;
  };
  // Runs the tool with the daemon's environment (it needs the session bus);
  // the value goes in on standard input, never in the arguments.
  base::Result<Ran> run(std::vector<std::string> args, std::string_view input);

  std::string tool_;
  std::chrono::milliseconds limit_;
};

std::unique_ptr<Keychain> NewSecrets(std::string_view data_dir, std::string_view default_dir);

}  // namespace kiv::integrations
