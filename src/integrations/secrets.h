// The secret store: every token and OAuth client secret of the integrations,
// never the state file. On this platform the desktop keyring (the Secret
// Service on the session D-Bus), reached through libsecret; each secret is one
// item of the default collection with exactly the attributes service = the
// daemon's service name and account = the secret's name, labelled
// "kivd <name>", holding the value as lower-case hexadecimal text. Items that
// `secret-tool store` wrote with those attributes are the same items.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::integrations {

// Values are bytes, at most this many each.
inline constexpr size_t kMaxSecretBytes = 1800;

// Every operation of the keychain fails with ErrKeyringUnavailable when the
// keyring cannot answer (no session bus, no keyring service, a locked
// collection): a locked item never reads as missing, and a delete that left
// its item in place never reads as done.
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

class Keychain : public Secrets {
 public:
  explicit Keychain(std::string service);

  std::string Service;

  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;
};

std::unique_ptr<Keychain> NewSecrets(std::string_view data_dir, std::string_view default_dir);

}  // namespace kiv::integrations
