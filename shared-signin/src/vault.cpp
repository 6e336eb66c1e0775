// The shared record's entry in the Secret Service, over libsecret.
//
// libsecret's simple calls hide two faults that matter here: on a locked
// collection a lookup answers "nothing" with no error, and a clear answers
// FALSE without deleting. Either would let a sign-in job take a present but
// unreadable record for an absent one, or report a sign-out that left the
// refresh token behind. So every operation searches without unlocking, asks
// the Secret Service to unlock what it found (the desktop's own prompt), and
// treats anything still locked as a store error.
//
// Each call runs in a main context of its own with a time-out on its
// cancellable: a frozen daemon would otherwise hold the calling thread for
// GDBus's default of 25 s per call.

#include <libsecret/secret.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "shared_signin/record.hpp"

namespace shared_signin {
namespace {

using std::chrono::milliseconds;

// An ordinary D-Bus exchange with the daemon.
constexpr milliseconds call_deadline{10'000};
// An unlock may wait for a person typing a password into the desktop's prompt.
constexpr milliseconds unlock_deadline{60'000};

const SecretSchema* signin_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  explicit ItemList(GList* list) : items(list) {}
  ItemList(ItemList&& o) noexcept : items(std::exchange(o.items, nullptr)) {}
  ItemList& operator=(ItemList&& o) noexcept {
    std::swap(items, o.items);
    return *this;
  }
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  bool empty() const { return items == nullptr; }
  bool any_locked() const {
    for (GList* l = items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    return false;
  }
};

std::string error_text(GError* error, const char* what, milliseconds deadline) {
  std::string text;
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text = std::string("the secret store did not answer ") + what + " within " +
           std::to_string(deadline.count() / 1000) + " s";
  } else if (error && error->message) {
    text = std::string("secret store (") + what + "): " + error->message;
  } else {
    text = std::string("secret store (") + what + ") failed";
  }
  if (error) g_error_free(error);
  return text;
}

}  // namespace

struct VaultEntry::Impl {
  VaultIds ids;
  GMainContext* context = nullptr;
  SecretService* service = nullptr;
  GHashTable* attributes = nullptr;

  explicit Impl(VaultIds i) : ids(std::move(i)), context(g_main_context_new()) {
    attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(ids.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("username"), g_strdup(ids.account.c_str()));
  }
  ~Impl() {
    if (service) g_object_unref(service);
    g_hash_table_unref(attributes);
    // Let cancelled calls and signal subscriptions finish their clean-up in
    // our context before it goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }

  // Runs one asynchronous libsecret call to its end in our own context and
  // returns its result (owned by the caller) for the matching _finish.
  GAsyncResult* run(const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                    milliseconds deadline) {
    struct Pending {
      GAsyncResult* result = nullptr;
    } pending;
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    start(
        cancellable,
        [](GObject*, GAsyncResult* res, gpointer data) {
          static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
        },
        &pending);
    GSource* timer = g_timeout_source_new(static_cast<guint>(deadline.count()));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    while (!pending.result) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    return pending.result;
  }

  std::expected<void, std::string> open() {
    GAsyncResult* res = run(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, d);
        },
        call_deadline);
    GError* error = nullptr;
    service = secret_service_open_finish(res, &error);
    g_object_unref(res);
    if (!service) return std::unexpected(error_text(error, "connect", call_deadline));
    return {};
  }

  std::expected<ItemList, std::string> search() {
    GAsyncResult* res = run(
        [this](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_search(service, signin_schema(), attributes, SECRET_SEARCH_ALL, c, cb, d);
        },
        call_deadline);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service, res, &error);
    g_object_unref(res);
    if (error) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(error_text(error, "search", call_deadline));
    }
    return ItemList(items);
  }

  // Asks the Secret Service to unlock the objects (items or collections); a
  // prompt may appear on the desktop. Success means every object was unlocked.
  std::expected<void, std::string> unlock(GList* objects) {
    GAsyncResult* res = run(
        [this, objects](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_unlock(service, objects, c, cb, d);
        },
        unlock_deadline);
    GError* error = nullptr;
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_finish(service, res, &unlocked, &error);
    g_object_unref(res);
    g_list_free_full(unlocked, g_object_unref);
    if (error) return std::unexpected(error_text(error, "unlock", unlock_deadline));
    if (count < static_cast<gint>(g_list_length(objects)))
      return std::unexpected(std::string("the secret store stays locked (the unlock prompt was dismissed)"));
    return {};
  }

  // Search; when something matched is locked, unlock it and search again.
  std::expected<ItemList, std::string> search_unlocked() {
    auto found = search();
    if (!found || !found->any_locked()) return found;
    if (auto unlocked = unlock(found->items); !unlocked) return std::unexpected(unlocked.error());
    found = search();
    if (found && found->any_locked()) return std::unexpected(std::string("the secret store stays locked"));
    return found;
  }

  std::expected<std::string, std::string> load_secret(SecretItem* item) {
    GAsyncResult* res = run(
        [item](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_load_secret(item, c, cb, d); },
        call_deadline);
    GError* error = nullptr;
    const gboolean ok = secret_item_load_secret_finish(item, res, &error);
    g_object_unref(res);
    if (!ok) return std::unexpected(error_text(error, "read", call_deadline));
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::unexpected(std::string("secret store (read): the item has no secret"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return text;
  }

  std::expected<void, std::string> delete_item(SecretItem* item) {
    GAsyncResult* res = run(
        [item](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); },
        call_deadline);
    GError* error = nullptr;
    const gboolean ok = secret_item_delete_finish(item, res, &error);
    g_object_unref(res);
    if (!ok) return std::unexpected(error_text(error, "delete", call_deadline));
    return {};
  }

  // The collection a new item goes to, unlocked (owned by the caller); none
  // when the store has no default collection yet.
  std::expected<SecretCollection*, std::string> default_collection() {
    GAsyncResult* res = run(
        [this](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        },
        call_deadline);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(res, &error);
    g_object_unref(res);
    if (error) return std::unexpected(error_text(error, "open collection", call_deadline));
    if (collection && secret_collection_get_locked(collection)) {
      GList objects{collection, nullptr, nullptr};
      if (auto unlocked = unlock(&objects); !unlocked) {
        g_object_unref(collection);
        return std::unexpected(unlocked.error());
      }
    }
    return collection;
  }

  // Stores through the service, which also creates a default collection when
  // there is none.
  std::expected<void, std::string> store(std::string_view text) {
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GAsyncResult* res = run(
        [this, value](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_store(service, signin_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                               signin_vault_label.data(), value, c, cb, d);
        },
        call_deadline);
    secret_value_unref(value);
    GError* error = nullptr;
    const gboolean ok = secret_service_store_finish(service, res, &error);
    g_object_unref(res);
    if (!ok) return std::unexpected(error_text(error, "store", call_deadline));
    return {};
  }

  // Creates our item in the collection, replacing the one with our exact
  // attributes there; the item is returned (owned by the caller) so that it
  // can be told apart from every other item of the entry.
  std::expected<SecretItem*, std::string> create_item(SecretCollection* collection, std::string_view text) {
    SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GAsyncResult* res = run(
        [this, collection, value](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_item_create(collection, signin_schema(), attributes, signin_vault_label.data(), value,
                             SECRET_ITEM_CREATE_REPLACE, c, cb, d);
        },
        call_deadline);
    secret_value_unref(value);
    GError* error = nullptr;
    SecretItem* item = secret_item_create_finish(res, &error);
    g_object_unref(res);
    if (!item) return std::unexpected(error_text(error, "store", call_deadline));
    return item;
  }
};

namespace {

const char* object_path(gpointer proxy) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy)); }

bool lists(const ItemList& list, const char* path) {
  for (GList* l = list.items; l; l = l->next)
    if (std::strcmp(object_path(l->data), path) == 0) return true;
  return false;
}

}  // namespace

VaultEntry::VaultEntry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VaultEntry::VaultEntry(VaultEntry&&) noexcept = default;
VaultEntry& VaultEntry::operator=(VaultEntry&&) noexcept = default;
VaultEntry::~VaultEntry() = default;

std::expected<VaultEntry, std::string> open_vault_entry(const VaultIds& ids) {
  auto impl = std::make_unique<VaultEntry::Impl>(ids);
  if (auto opened = impl->open(); !opened) return std::unexpected(opened.error());
  return VaultEntry(std::move(impl));
}

// Other applications of the platform (or older versions of this one) may
// have written the entry in another layout (more attributes, another schema
// name) or into another collection; the store then holds several items for
// the service and account, and lists them in no particular order. The newest
// valid record among them is the shared record.
std::expected<std::optional<SharedRecord>, std::string> read_shared_record(const VaultIds& ids) {
  auto entry = open_vault_entry(ids);
  if (!entry) return std::unexpected(entry.error());
  auto& e = entry->impl();
  auto found = e.search_unlocked();
  if (!found) return std::unexpected(found.error());
  std::optional<SharedRecord> newest;
  for (GList* l = found->items; l; l = l->next) {
    auto text = e.load_secret(SECRET_ITEM(l->data));
    if (!text) {
      // A writer under the lock deletes the other items after storing its
      // own; one that went between our search and our read is simply gone.
      auto now = e.search();
      if (now && !lists(*now, object_path(l->data))) continue;
      return std::unexpected(text.error());
    }
    std::optional<SharedRecord> record = parse_shared_record(*text);
    if (record && (!newest || record->updated_at > newest->updated_at)) newest = std::move(record);
  }
  return newest;
}

static_assert(vault_text_max_bytes == std::size_t{1} << 20, "the store error below names the bound");

// Writes our item first and only then deletes every other item of the entry,
// so that a failed store leaves the previous record readable. The others are
// unlocked before anything is written: one that cannot be deleted would keep
// a second record beside ours.
std::expected<void, std::string> vault_store(const VaultIds& ids, std::string_view text) {
  if (text.size() > vault_text_max_bytes)
    return std::unexpected(std::string("secret store (store): the text is larger than 1 MiB"));
  auto entry = open_vault_entry(ids);
  if (!entry) return std::unexpected(entry.error());
  auto& e = entry->impl();
  if (auto found = e.search_unlocked(); !found) return std::unexpected(found.error());
  auto collection = e.default_collection();
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) {
    if (auto stored = e.store(text); !stored) return stored;
    collection = e.default_collection();
    if (!collection) return std::unexpected(collection.error());
    if (!*collection) return std::unexpected(std::string("secret store (store): there is no default collection"));
  }
  auto item = e.create_item(*collection, text);
  g_object_unref(*collection);
  if (!item) return std::unexpected(item.error());
  const std::string ours = object_path(*item);
  g_object_unref(*item);

  auto all = e.search();
  if (!all) return std::unexpected(all.error());
  for (GList* l = all->items; l; l = l->next) {
    if (object_path(l->data) == ours) continue;
    if (auto deleted = e.delete_item(SECRET_ITEM(l->data)); !deleted) return deleted;
  }
  return {};
}

std::expected<void, std::string> vault_delete(const VaultIds& ids) {
  auto entry = open_vault_entry(ids);
  if (!entry) return std::unexpected(entry.error());
  auto& e = entry->impl();
  auto found = e.search_unlocked();
  if (!found) return std::unexpected(found.error());
  for (GList* l = found->items; l; l = l->next)
    if (auto deleted = e.delete_item(SECRET_ITEM(l->data)); !deleted) return deleted;
  // A delete the store accepted but did not carry out must not pass for done.
  auto left = e.search();
  if (!left) return std::unexpected(left.error());
  if (!left->empty()) return std::unexpected(std::string("the entry is still in the secret store"));
  return {};
}

}  // namespace shared_signin
