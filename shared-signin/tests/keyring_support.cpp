/*
 * Drives the Secret Service on the session bus for the keyring tests. The lock, unlock and count
 * helpers make raw D-Bus calls: each takes a connection from session_bus, sends its requests
 * through call, which turns a failed request into an exception, and drops the reply and the
 * connection at the end. Writing an item goes through libsecret instead. Counting and writing take
 * the service and account names from the same vault_ids, so a written item is one that the count
 * finds.
 */
#include "keyring_support.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "shared_signin/record.hpp"

namespace signin_test {
namespace {

constexpr const char* bus_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";

// Returns a reference that the caller must drop with g_object_unref. The message is copied before
// the GError is freed, because the exception text outlives it.
GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("no session bus: " + text);
  }
  return bus;
}

// Sends one blocking request to the service object, with a limit of 5000 ms. Floating args are
// consumed by the call, so callers build them inline and don't free them; the returned reply
// belongs to the caller. With a reply_type, GDBus turns a reply of another type into an error, so
// callers can unpack without checking; nullptr accepts whatever comes back.
GVariant* call(GDBusConnection* bus, const char* iface, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name, service_path, iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + text);
  }
  return reply;
}

std::string default_collection_path(GDBusConnection* bus) {
  GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  const char* path = nullptr;
  // "&o" lends a pointer into the reply, so the path has to be copied into a string before the
  // reply is released.
  g_variant_get(reply, "(&o)", &path);
  std::string result = path;
  g_variant_unref(reply);
  return result;
}

}  // namespace

bool keyring_available() {
  // Without an address in the environment the answer is false at once, and no bus is looked up.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  try {
    GDBusConnection* bus = session_bus();
    // The path itself is not needed: getting a reply shows that a service answers, and a failure
    // arrives as an exception that becomes false below.
    default_collection_path(bus);
    g_object_unref(bus);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void lock_default_collection() {
  GDBusConnection* bus = session_bus();
  const std::string collection = default_collection_path(bus);
  // "^ao" reads a C array up to its null entry, so the closing nullptr is required. The pointers
  // refer to collection, which must stay alive until the arguments are built.
  const char* paths[] = {collection.c_str(), nullptr};
  GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(^ao)", paths), "(aoo)");
  g_variant_unref(reply);
  g_object_unref(bus);
}

void unlock_default_collection() {
  const char* password = std::getenv("VEMLA_TEST_KEYRING_PASSWORD");
  if (!password) throw std::runtime_error("VEMLA_TEST_KEYRING_PASSWORD is not set");
  GDBusConnection* bus = session_bus();
  const std::string collection = default_collection_path(bus);
  // A "plain" session carries the password unencrypted, which is fine on a
  // private test bus.
  GVariant* session_reply = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  GVariant* output = nullptr;
  const char* session = nullptr;
  // The two results are owned differently: output is a new reference that needs its own unref,
  // while session points into session_reply, which must therefore live until the secret is built
  // from it.
  g_variant_get(session_reply, "(v&o)", &output, &session);
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  // The length comes from strlen, so the terminating zero byte is not sent as part of the
  // password.
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1);
  // The "@" places take the finished variants over, so params and value, and later secret, need no
  // unref of their own.
  GVariant* secret = g_variant_new("(o@ay@ays)", session, params, value, "text/plain");
  GVariant* reply = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr);
  g_variant_unref(reply);
  g_variant_unref(output);
  g_variant_unref(session_reply);
  g_object_unref(bus);
}

int matching_item_count() {
  GDBusConnection* bus = session_bus();
  const auto ids = shared_signin::vault_ids();
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  // The search names two attributes and leaves "xdg:schema" out, so items written under different
  // schemas are counted too.
  g_variant_builder_add(&attrs, "{ss}", "service", ids.service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "username", ids.account.c_str());
  // Passing the builder to g_variant_new ends and clears it, so no separate clean-up follows.
  GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  g_variant_get(reply, "(aoao)", &unlocked, &locked);
  // The service sorts matches into an unlocked and a locked list; adding both makes the count
  // independent of the lock state. One unlocked and two locked items give 3.
  const int count = static_cast<int>(g_variant_iter_n_children(unlocked) + g_variant_iter_n_children(locked));
  g_variant_iter_free(unlocked);
  g_variant_iter_free(locked);
  g_variant_unref(reply);
  g_object_unref(bus);
  return count;
}

void write_item_by_hand(const ItemLayout& layout, const std::string& secret) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) throw std::runtime_error(std::string("secret service: ") + error->message);
  const char* alias = layout.session_collection ? "session" : SECRET_COLLECTION_DEFAULT;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, &error);
  // A missing collection yields null with no error set, hence the check of error before its
  // message is read.
  if (!collection) throw std::runtime_error(std::string("collection ") + alias + ": " + (error ? error->message : "none"));

  const auto ids = shared_signin::vault_ids();
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strdup(ids.service.c_str()));
  g_hash_table_insert(attributes, g_strdup("username"), g_strdup(ids.account.c_str()));
  g_hash_table_insert(attributes, g_strdup("xdg:schema"), g_strdup(shared_signin::signin_vault_schema.data()));
  // Extra attributes go in last because inserting an existing key replaces its value: an
  // "xdg:schema" given by the layout wins over the default above. The table owns its strings,
  // which is why each one is duplicated.
  for (const auto& [key, value] : layout.extra_attributes)
    g_hash_table_insert(attributes, g_strdup(key.c_str()), g_strdup(value.c_str()));
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // The null schema means the attributes are stored without a check against one. Without the
  // replace flag, a second call with the same attributes adds another item.
  SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, ("by hand: " + layout.name).c_str(), value,
                                             SECRET_ITEM_CREATE_NONE, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  g_object_unref(service);
  // The result is tested after the releases above, so they happen whether or not the item was
  // created.
  if (!item) throw std::runtime_error(std::string("create item: ") + error->message);
  g_object_unref(item);
}

}  // namespace signin_test
