#include "integrations/secrets.h"

// The D-Bus path calls cost one round trip each, where the object calls
// build a proxy per item; their API has not changed since libsecret 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "base/dynlib.h"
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

// Every libsecret and GLib call of this file: the program is not linked to
// them (see base/dynlib.h), the header gives only their types. GLib's own
// calls are found through libsecret's handle, which brings GLib and GIO in.
// Macros that hide a call (SECRET_ERROR, G_DBUS_ERROR, the checked casts)
// are not used for that reason.
#define KIV_SECRET_CALLS(X)                                                      \
  X(bus_get_sync, g_bus_get_sync)                                                \
  X(connection_is_closed, g_dbus_connection_is_closed)                           \
  X(connection_set_exit_on_close, g_dbus_connection_set_exit_on_close)           \
  X(dbus_error_is_remote_error, g_dbus_error_is_remote_error)                    \
  X(dbus_error_quark, g_dbus_error_quark)                                        \
  X(dbus_error_strip_remote_error, g_dbus_error_strip_remote_error)              \
  X(proxy_set_default_timeout, g_dbus_proxy_set_default_timeout)                 \
  X(error_free, g_error_free)                                                    \
  X(error_matches, g_error_matches)                                              \
  X(mem_free, g_free)                                                            \
  X(hash_table_insert, g_hash_table_insert)                                      \
  X(hash_table_new_full, g_hash_table_new_full)                                  \
  X(hash_table_unref, g_hash_table_unref)                                        \
  X(io_error_quark, g_io_error_quark)                                            \
  X(main_context_iteration, g_main_context_iteration)                            \
  X(main_context_new, g_main_context_new)                                        \
  X(main_context_pop_thread_default, g_main_context_pop_thread_default)          \
  X(main_context_push_thread_default, g_main_context_push_thread_default)        \
  X(object_ref, g_object_ref)                                                    \
  X(object_unref, g_object_unref)                                                \
  X(str_equal, g_str_equal)                                                      \
  X(str_hash, g_str_hash)                                                        \
  X(str_dup, g_strdup)                                                            \
  X(strfreev, g_strfreev)                                                        \
  X(str_ndup, g_strndup)                                                          \
  X(secret_error_quark, secret_error_get_quark)                                  \
  X(service_delete_item_dbus_path_sync, secret_service_delete_item_dbus_path_sync) \
  X(service_get_secret_for_dbus_path_sync, secret_service_get_secret_for_dbus_path_sync) \
  X(service_get_type, secret_service_get_type)                                   \
  X(service_open_sync, secret_service_open_sync)                                 \
  X(service_search_for_dbus_paths_sync, secret_service_search_for_dbus_paths_sync) \
  X(service_store_sync, secret_service_store_sync)                               \
  X(value_get, secret_value_get)                                                 \
  X(value_new, secret_value_new)                                                 \
  X(value_unref, secret_value_unref)

struct Calls {
#define KIV_SECRET_FIELD(field, symbol) decltype(&::symbol) field = nullptr;
  KIV_SECRET_CALLS(KIV_SECRET_FIELD)
#undef KIV_SECRET_FIELD
  // Why the calls cannot be made; empty when every one was found.
  std::string missing;
};

// Bound on the first use of the keyring and kept; the daemon's start never
// gets here.
const Calls& calls() {
  static const Calls c = [] {
    static base::DynLib lib{"the keyring library", {"libsecret-1.so.0"}};
    Calls c;
    if (std::string why = lib.error(); !why.empty()) {
      c.missing = why;
      return c;
    }
#define KIV_SECRET_BIND(field, symbol)                                     \
  c.field = lib.function<std::remove_pointer_t<decltype(c.field)>>(#symbol); \
  if (!c.field && c.missing.empty()) c.missing = "libsecret-1.so.0 lacks " #symbol;
    KIV_SECRET_CALLS(KIV_SECRET_BIND)
#undef KIV_SECRET_BIND
    return c;
  }();
  return c;
}
#undef KIV_SECRET_CALLS

struct Unref {
  void operator()(gpointer p) const {
    if (p) calls().object_unref(p);
  }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, Unref>;

struct FreeError {
  void operator()(GError* e) const {
    if (e) calls().error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

struct FreeStrv {
  void operator()(gchar** v) const { calls().strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, FreeStrv>;

struct UnrefValue {
  void operator()(SecretValue* v) const {
    if (v) calls().value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, UnrefValue>;

struct UnrefTable {
  void operator()(GHashTable* t) const {
    if (t) calls().hash_table_unref(t);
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
    if (ctx_) drain();
    std::string address = bus_address();
    if (svc_ && (address != address_ || calls().connection_is_closed(conn_.get()))) close();
    if (!svc_) {
      if (address.empty())
        return base::fail(ErrKeyringUnavailable,
                          "no desktop session bus to reach the keyring on (DBUS_SESSION_BUS_ADDRESS is not set)");
      // Only now, with a bus to reach the keyring on, is the library loaded.
      if (const Calls& c = calls(); !c.missing.empty())
        return base::failf(ErrKeyringUnavailable, "the keyring library cannot be loaded: {}", c.missing);
      if (!ctx_) ctx_ = calls().main_context_new();
      if (auto st = open(); !st) return std::unexpected(st.error());
      address_ = address;
    }
    return ServicePtr(static_cast<SecretService*>(calls().object_ref(svc_.get())));
  }

  // After a call that failed on its way to the keyring: the next call opens
  // the service again.
  void forget(SecretService* failed) {
    std::lock_guard lk(mu_);
    if (svc_.get() == failed) close();
  }

 private:
  Keyring() = default;

  void drain() {
    while (calls().main_context_iteration(ctx_, FALSE)) {
    }
  }

  void close() {
    svc_.reset();
    conn_.reset();
    drain();
  }

  base::Status open();

  std::mutex mu_;
  GMainContext* ctx_ = nullptr;  // made with the first service; guarded by mu_, as are the three below
  std::string address_;
  ConnectionPtr conn_;
  ServicePtr svc_;
};

base::Error keyring_error(GError* raw, std::string_view doing, SecretService* svc);

base::Status Keyring::open() {
  const Calls& c = calls();
  GError* raw = nullptr;
  c.main_context_push_thread_default(ctx_);
  ConnectionPtr conn(c.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (conn) c.connection_set_exit_on_close(conn.get(), FALSE);
  ServicePtr svc;
  if (conn && !c.connection_is_closed(conn.get()))
    svc.reset(c.service_open_sync(c.service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  c.main_context_pop_thread_default(ctx_);
  if (!conn) {
    ErrorPtr e(raw);
    return base::failf(ErrKeyringUnavailable, "cannot reach the desktop session bus: {}", e ? e->message : "");
  }
  if (!svc) {
    if (!raw) return base::fail(ErrKeyringUnavailable, "the desktop session bus has closed");
    return std::unexpected(keyring_error(raw, "open", nullptr));
  }
  // A SecretService is a GDBusProxy: its first member.
  c.proxy_set_default_timeout(reinterpret_cast<GDBusProxy*>(svc.get()), kCallLimitMs);
  conn_ = std::move(conn);
  svc_ = std::move(svc);
  return {};
}

// A locked collection, a keyring that is not there and a bus that fails
// are the keyring being unavailable; anything else is a fault of its own.
base::Error keyring_error(GError* raw, std::string_view doing, SecretService* svc) {
  const Calls& c = calls();
  ErrorPtr e(raw);
  if (c.error_matches(e.get(), c.secret_error_quark(), SECRET_ERROR_IS_LOCKED))
    return base::make_error(ErrKeyringUnavailable, kLocked);
  if (c.dbus_error_is_remote_error(e.get())) c.dbus_error_strip_remote_error(e.get());
  std::string text = e->message;
  const GQuark dbus = c.dbus_error_quark();
  if (e->domain == dbus || e->domain == c.io_error_quark()) {
    if (svc) Keyring::get().forget(svc);
    if (c.error_matches(e.get(), dbus, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        c.error_matches(e.get(), dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return base::make_error(ErrKeyringUnavailable, "no keyring service is running on the desktop session bus");
    return base::make_error(ErrKeyringUnavailable, fmt::format("the keyring did not answer: {}", text));
  }
  return base::Error(fmt::format("keychain {} failed ({})", doing, text));
}

TablePtr attributes(const std::string& service, std::string_view name) {
  const Calls& c = calls();
  TablePtr t(c.hash_table_new_full(c.str_hash, c.str_equal, nullptr, c.mem_free));
  c.hash_table_insert(t.get(), const_cast<char*>("service"), c.str_dup(service.c_str()));
  c.hash_table_insert(t.get(), const_cast<char*>("account"), c.str_ndup(name.data(), name.size()));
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
  bool ok = calls().service_search_for_dbus_paths_sync(svc, nullptr, attrs.get(), nullptr, &unlocked, &locked, &raw);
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
  ValuePtr v(calls().service_get_secret_for_dbus_path_sync(svc->get(), found->unlocked.get()[0], nullptr, &raw));
  if (!v) {
    if (raw) return std::unexpected(keyring_error(raw, "read", svc->get()));
    return base::fail(ErrNoSuchSecret, name);  // gone since the search
  }
  gsize n = 0;
  const gchar* text = calls().value_get(v.get(), &n);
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
  ValuePtr v(calls().value_new(hex.data(), static_cast<gssize>(hex.size()), "text/plain"));
  auto attrs = attributes(Service, name);
  std::string label = "kivd " + std::string(name);
  GError* raw = nullptr;
  // No schema, as `secret-tool store` writes: the two attributes alone.
  if (!calls().service_store_sync(svc->get(), nullptr, attrs.get(), nullptr, label.c_str(), v.get(), nullptr, &raw)) {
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
      const Calls& c = calls();
      if (c.service_delete_item_dbus_path_sync(svc->get(), *p, nullptr, &raw)) continue;
      if (!raw) return base::fail(ErrKeyringUnavailable, "the keyring did not delete the secret (it asked for a prompt)");
      if (c.error_matches(raw, c.secret_error_quark(), SECRET_ERROR_NO_SUCH_OBJECT)) {
        c.error_free(raw);  // gone since the search
        continue;
      }
      return std::unexpected(keyring_error(raw, "delete", svc->get()));
    }
  }
  return {};
}

}  // namespace kiv::integrations
