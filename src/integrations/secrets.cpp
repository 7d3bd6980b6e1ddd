#include "integrations/secrets.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/id.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "integrations/errors.h"
#include "integrations/text.h"

namespace kiv::integrations {
namespace {

base::Status check_name(std::string_view name) {
  if (!valid_secret_name(name)) return base::fail_plain(fmt::format("bad secret name {}", base::quote(name)));
  return {};
}

}  // namespace

bool valid_secret_name(std::string_view name) {
  static const RE2 re("^[a-z0-9-]{1,40}$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

std::string KeychainService(std::string_view data_dir, std::string_view default_dir) {
  if (data_dir == default_dir) return "dev.kiv.daemon";
  return "dev.kiv.daemon." + base::sha256_hex(data_dir).substr(0, 12);
}

std::unique_ptr<Keychain> NewSecrets(std::string_view data_dir, std::string_view default_dir) {
  return std::make_unique<Keychain>(KeychainService(data_dir, default_dir));
}

Keychain::Keychain(std::string service, std::string tool, std::chrono::milliseconds limit)
    : Service(std::move(service)), tool_(std::move(tool)), limit_(limit) {}

base::Result<Keychain::Ran> Keychain::run(std::vector<std::string> args, std::string_view input) {
  base::RunSpec spec;
  spec.argv = {tool_};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = base::environ_list();
  spec.stdin_data = std::string(input);
  spec.timeout = limit_;
  spec.output_cap = 1 << 20;
  auto r = base::run(spec);
  if (!r) return std::unexpected(r.error());
  Ran out;
  out.status = r->timed_out || r->signal ? -1 : r->code;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

base::Result<std::string> Keychain::Get(std::string_view name) {
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  auto r = run({"lookup", "service", Service, "account", std::string(name)}, "");
  if (!r) return std::unexpected(r.error());
  if (r->status == 1 && r->out.empty() && r->err.empty()) return base::fail(ErrNoSuchSecret, name);
  if (r->status != 0)
    return base::fail_plain(fmt::format("keychain read failed (secret-tool exit {}: {})", r->status,
                                        firstLine(r->err)));
  std::string value;
  if (!base::hex_decode(base::trim(r->out), value)) return base::fail_plain("keychain item is not in kivd's format");
  return value;
}

base::Status Keychain::Set(std::string_view name, std::string_view value) {
  if (auto st = check_name(name); !st) return st;
  if (value.size() > kMaxSecretBytes)
    return base::fail_plain(fmt::format("secret {} is {} bytes, the keychain path takes at most {}", name,
                                        value.size(), kMaxSecretBytes));
  auto r = run({"store", "--label=kivd " + std::string(name), "service", Service, "account", std::string(name)},
               base::hex_encode(value));
  if (!r) return std::unexpected(r.error());
  if (r->status != 0)
    return base::fail_plain(fmt::format("keychain write failed (secret-tool exit {}: {})", r->status,
                                        firstLine(r->err)));
  return {};
}

base::Status Keychain::Delete(std::string_view name) {
  if (auto st = check_name(name); !st) return st;
  auto r = run({"clear", "service", Service, "account", std::string(name)}, "");
  if (!r) return std::unexpected(r.error());
  // Exit 1 without a word: nothing matched, which is what deleting wants.
  if (r->status == 0 || (r->status == 1 && r->err.empty())) return {};
  return base::fail_plain(fmt::format("keychain delete failed (secret-tool exit {}: {})", r->status,
                                      firstLine(r->err)));
}

}  // namespace kiv::integrations
