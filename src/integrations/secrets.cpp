#include "integrations/secrets.h"

// The D-Bus path calls cost one round trip each, where the object calls
// build a proxy per item; their API has not changed since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/id.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "integrations/errors.h"

namespace kiv::integrations {
namespace {

base::Status check_name(std::string_view name) {
  if (!valid_secret_name(name)) return base::fail_plain(fmt::format("bad secret name {}", base::quote(name)));
  return {};
}

}  // namespace

namespace {

// A D-Bus method call to the keyring answers within this time or fails.
constexpr int kCallLimitMs = 15000;

constexpr std::string_view kLocked =
    "the keyring is locked; unlock it (for example by signing in to the desktop) and try again";

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref>;

struct FreeError {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

struct FreeStrv {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, FreeStrv>;

struct UnrefValue {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, UnrefValue>;

struct UnrefTable {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
using TablePtr = std::unique_ptr<GHashTable, UnrefTable>;

// The session bus the way GLib finds it, short of starting one: a bus that
// an X11 session would launch on demand is none for a daemon.
std::string bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return "";
}

// The keyring service of the process, opened once (a connection and a key
// exchange) and shared by every Keychain; a read then costs two round trips.
// Reopened when the bus address changes or after a failed call, since the
// service may have restarted. GLib's session-bus connection is shared by the
// process and would end the process when the bus goes away: that is turned
// off before anything else can see the connection. The connection and the
// service deliver their signals to a context of our own, drained on every
// use, so that nothing piles up without a main loop and a closed connection
// is let go.
class Keyring {
 public:
  static Keyring& get() {
    // Never destroyed: GLib's objects are not ours to finalise at exit.
    static Keyring* k = new Keyring;
    return *k;
  }

  base::Result<ServicePtr> service() {
    std::lock_guard lk(mu_);
    drain();
    std::string address = bus_address();
    if (svc_ && (address != address_ || g_dbus_connection_is_closed(conn_.get()))) close();
    if (!svc_) {
      if (address.empty())
        return base::fail(ErrKeyringUnavailable,
                          "no desktop session bus to reach the keyring on (DBUS_SESSION_BUS_ADDRESS is not set)");
      if (auto st = open(); !st) return std::unexpected(st.error());
      address_ = address;
    }
    return ServicePtr(SECRET_SERVICE(g_object_ref(svc_.get())));
  }

  // After a call that failed on its way to the keyring: the next call opens
  // the service again.
  void forget(SecretService* failed) {
    std::lock_guard lk(mu_);
    if (svc_.get() == failed) close();
  }

 private:
  Keyring() : ctx_(g_main_context_new()) {}

  void drain() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }

  void close() {
    svc_.reset();
    conn_.reset();
    drain();
  }

  base::Status open();

  std::mutex mu_;
  GMainContext* ctx_;
  std::string address_;  // guarded by mu_, as are the two below
  ConnectionPtr conn_;
  ServicePtr svc_;
};

base::Error keyring_error(GError* raw, std::string_view doing, SecretService* svc);

base::Status Keyring::open() {
  GError* raw = nullptr;
  g_main_context_push_thread_default(ctx_);
  ConnectionPtr conn(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (conn) g_dbus_connection_set_exit_on_close(conn.get(), FALSE);
  ServicePtr svc;
  if (conn && !g_dbus_connection_is_closed(conn.get()))
    svc.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  g_main_context_pop_thread_default(ctx_);
  if (!conn) {
    ErrorPtr e(raw);
    return base::failf(ErrKeyringUnavailable, "cannot reach the desktop session bus: {}", e ? e->message : "");
  }
  if (!svc) {
    if (!raw) return base::fail(ErrKeyringUnavailable, "the desktop session bus has closed");
    return std::unexpected(keyring_error(raw, "open", nullptr));
  }
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(svc.get()), kCallLimitMs);
  conn_ = std::move(conn);
  svc_ = std::move(svc);
  return {};
}

// A locked collection, a keyring that is not there and a bus that fails
// are the keyring being unavailable; anything else is a fault of its own.
base::Error keyring_error(GError* raw, std::string_view doing, SecretService* svc) {
  ErrorPtr e(raw);
  if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return base::make_error(ErrKeyringUnavailable, kLocked);
  if (g_dbus_error_is_remote_error(e.get())) g_dbus_error_strip_remote_error(e.get());
  std::string text = e->message;
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) {
    if (svc) Keyring::get().forget(svc);
    if (g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return base::make_error(ErrKeyringUnavailable, "no keyring service is running on the desktop session bus");
    return base::make_error(ErrKeyringUnavailable, fmt::format("the keyring did not answer: {}", text));
  }
  return base::Error(fmt::format("keychain {} failed ({})", doing, text));
}

TablePtr attributes(const std::string& service, std::string_view name) {
  TablePtr t(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), g_strndup(name.data(), name.size()));
  return t;
}

struct Found {
  StrvPtr unlocked, locked;
  bool any_unlocked() const { return unlocked && unlocked.get()[0]; }
  bool any_locked() const { return locked && locked.get()[0]; }
};

// The items of that name, told apart by whether they can be read now. The
// search does not unlock: a daemon has no one to show a prompt to.
base::Result<Found> search(SecretService* svc, const std::string& service, std::string_view name,
                           std::string_view doing) {
  auto attrs = attributes(service, name);
  GError* raw = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  bool ok = secret_service_search_for_dbus_paths_sync(svc, nullptr, attrs.get(), nullptr, &unlocked, &locked, &raw);
  Found f{StrvPtr(unlocked), StrvPtr(locked)};
  if (!ok) return std::unexpected(keyring_error(raw, doing, svc));
  return f;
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

Keychain::Keychain(std::string service) : Service(std::move(service)) {}

base::Result<std::string> Keychain::Get(std::string_view name) {
  if (auto st = check_name(name); !st) return std::unexpected(st.error());
  auto svc = Keyring::get().service();
  if (!svc) return std::unexpected(svc.error());
  auto found = search(svc->get(), Service, name, "read");
  if (!found) return std::unexpected(found.error());
  if (!found->any_unlocked()) {
    if (found->any_locked()) return base::fail(ErrKeyringUnavailable, kLocked);
    return base::fail(ErrNoSuchSecret, name);
  }
  GError* raw = nullptr;
  ValuePtr v(secret_service_get_secret_for_dbus_path_sync(svc->get(), found->unlocked.get()[0], nullptr, &raw));
  if (!v) {
    if (raw) return std::unexpected(keyring_error(raw, "read", svc->get()));
    return base::fail(ErrNoSuchSecret, name);  // gone since the search
  }
  gsize n = 0;
  const gchar* text = secret_value_get(v.get(), &n);
  std::string value;
  if (!base::hex_decode(base::trim(std::string_view(text ? text : "", text ? n : 0)), value))
    return base::fail_plain("keychain item is not in kivd's format");
  return value;
}

base::Status Keychain::Set(std::string_view name, std::string_view value) {
  if (auto st = check_name(name); !st) return st;
  if (value.size() > kMaxSecretBytes)
    return base::fail_plain(fmt::format("secret {} is {} bytes, the keychain path takes at most {}", name,
                                        value.size(), kMaxSecretBytes));
  auto svc = Keyring::get().service();
  if (!svc) return std::unexpected(svc.error());
  std::string hex = base::hex_encode(value);
  ValuePtr v(secret_value_new(hex.data(), static_cast<gssize>(hex.size()), "text/plain"));
  auto attrs = attributes(Service, name);
  std::string label = "kivd " + std::string(name);
  GError* raw = nullptr;
  // No schema, as `secret-tool store` writes: the two attributes alone.
  if (!secret_service_store_sync(svc->get(), nullptr, attrs.get(), nullptr, label.c_str(), v.get(), nullptr, &raw)) {
    if (raw) return std::unexpected(keyring_error(raw, "write", svc->get()));
    return base::fail(ErrKeyringUnavailable, "the keyring did not store the secret (it asked for a prompt)");
  }
  return {};
}

base::Status Keychain::Delete(std::string_view name) {
  if (auto st = check_name(name); !st) return st;
  auto svc = Keyring::get().service();
  if (!svc) return std::unexpected(svc.error());
  auto found = search(svc->get(), Service, name, "delete");
  if (!found) return std::unexpected(found.error());
  // Locked items too: the keyring refuses those, and that refusal is the
  // answer, never a sign-out that left the secret behind.
  for (const StrvPtr* list : {&found->unlocked, &found->locked}) {
    for (gchar** p = list->get(); p && *p; ++p) {
      GError* raw = nullptr;
      if (secret_service_delete_item_dbus_path_sync(svc->get(), *p, nullptr, &raw)) continue;
      if (!raw) return base::fail(ErrKeyringUnavailable, "the keyring did not delete the secret (it asked for a prompt)");
      if (g_error_matches(raw, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        g_error_free(raw);  // gone since the search
        continue;
      }
      return std::unexpected(keyring_error(raw, "delete", svc->get()));
    }
  }
  return {};
}

}  // namespace kiv::integrations
