#include "platform/secret_service_store.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/cancel_timer.hpp"

namespace viro::platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";

const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "viro.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The table borrows the name's strings; it must not outlive name.
GHashTablePtr attributesOf(const ItemName& name, const std::string& group) {
    GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(name.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("access-group"), const_cast<char*>(group.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(name.account.c_str()));
    return table;
}

void checkName(const ItemName& name) {
    for (const std::string* text : {&name.service, &name.account})
        if (text->empty() || text->find('\0') != std::string::npos || !g_utf8_validate(text->c_str(), -1, nullptr))
            throw SecureStoreError(SecureStoreStatus::InvalidArgument,
                                   "Service and key must be non-empty UTF-8 text without zero bytes");
    if (name.accessGroup &&
        (name.accessGroup->find('\0') != std::string::npos || !g_utf8_validate(name.accessGroup->c_str(), -1, nullptr)))
        throw SecureStoreError(SecureStoreStatus::InvalidArgument, "The access group must be UTF-8 text");
}

[[noreturn]] void fail(GError* raw, bool expired, const char* doing) {
    GErrorPtr error(raw);
    if (expired)
        throw SecureStoreError(SecureStoreStatus::Unavailable,
                               std::string("The Secret Service did not answer in time while ") + doing);
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
    if (error && error->domain == G_DBUS_ERROR)
        throw SecureStoreError(SecureStoreStatus::Unavailable,
                               std::string("The Secret Service failed while ") + doing + ": " + error->message);
    throw SecureStoreError(SecureStoreStatus::Internal, std::string("The Secret Service failed while ") + doing +
                                                            (error ? std::string(": ") + error->message : ""));
}

bool haveSessionBus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // Without an address GIO looks for the bus socket in the runtime folder;
    // it could also start one through X11, which must not happen behind the
    // host's back.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    const std::string socket = std::string(runtime) + "/bus";
    return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

GVariantPtr busCall(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* replyType, std::chrono::milliseconds bound,
                    GCancellable* cancellable, GError** error) {
    return GVariantPtr(g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                                   G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                   static_cast<int>(bound.count()), cancellable, error));
}

// Makes sure somebody owns the Secret Service name, asking the bus to start
// it when it knows how; both questions carry the bound, as a daemon that
// cannot start would otherwise hold the caller for the bus's 25 s.
void requireSecretsOwner(GDBusConnection* bus, std::chrono::milliseconds bound, GCancellable* cancellable) {
    GError* error = nullptr;
    auto owned = busCall(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", kSecretsName), "(b)", bound, cancellable, &error);
    if (!owned) fail(error, g_cancellable_is_cancelled(cancellable), "asking the bus for it");
    gboolean hasOwner = FALSE;
    g_variant_get(owned.get(), "(b)", &hasOwner);
    if (hasOwner) return;
    auto started = busCall(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "StartServiceByName", g_variant_new("(su)", kSecretsName, 0u), "(u)", bound, cancellable,
                           &error);
    if (!started) {
        GErrorPtr owned_error(error);
        throw SecureStoreError(SecureStoreStatus::Unavailable, "No Secret Service answers on the session bus");
    }
}

}  // namespace

SecretServiceStore::SecretServiceStore(GObjectPtr<SecretService> service, std::chrono::milliseconds bound)
    : service_(std::move(service)), bound_(bound) {}

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect(std::chrono::milliseconds bound) {
    if (!haveSessionBus()) throw SecureStoreError(SecureStoreStatus::Unavailable, "There is no session bus");
    CancelTimer timer(bound);
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, timer.cancellable(), &error));
    if (!bus) fail(error, timer.expired(), "connecting to the session bus");
    requireSecretsOwner(bus.get(), bound, timer.cancellable());
    GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, timer.cancellable(), &error));
    if (!service) fail(error, timer.expired(), "opening a session");
    return std::make_shared<SecretServiceStore>(std::move(service), bound);
}

bool SecretServiceStore::defaultCollectionLocked() {
    std::lock_guard lock(mutex_);
    CancelTimer timer(bound_);
    try {
        requireUnlockedDefault(timer.cancellable());
        return false;
    } catch (const SecureStoreError& e) {
        if (e.status() == SecureStoreStatus::Locked) return true;
        throw;
    }
}

// Asks the daemon itself rather than a cached proxy property: nothing
// iterates the context that would deliver property changes to the cache.
void SecretServiceStore::requireUnlockedDefault(GCancellable* cancellable) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
    GError* error = nullptr;
    auto alias = busCall(bus, kSecretsName, kSecretsPath, "org.freedesktop.Secret.Service", "ReadAlias",
                         g_variant_new("(s)", "default"), "(o)", bound_, cancellable, &error);
    if (!alias) fail(error, g_cancellable_is_cancelled(cancellable), "looking up the default collection");
    const char* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    if (g_strcmp0(path, "/") == 0) return;  // no default yet: the daemon makes one on the first write
    auto locked = busCall(bus, kSecretsName, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", bound_,
                          cancellable, &error);
    if (!locked) fail(error, g_cancellable_is_cancelled(cancellable), "asking whether the keyring is locked");
    GVariantPtr value(g_variant_get_child_value(locked.get(), 0));
    GVariantPtr inner(g_variant_get_variant(value.get()));
    if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get()))
        throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
}

GObjectListPtr SecretServiceStore::unlockedItems(const ItemName& name, bool loadSecrets, GCancellable* cancellable) {
    const std::string group = name.accessGroup.value_or("");
    auto attributes = attributesOf(name, group);
    GError* error = nullptr;
    // Without SECRET_SEARCH_UNLOCK nothing is unlocked, so nothing prompts;
    // locked matches are returned as such and become an error here.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                      (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    GObjectListPtr items(
        secret_service_search_sync(service_.get(), itemSchema(), attributes.get(), flags, cancellable, &error));
    if (error) fail(error, g_cancellable_is_cancelled(cancellable), "searching for the item");
    for (GList* l = items.get(); l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data)))
            throw SecureStoreError(SecureStoreStatus::Locked, "The item is in a locked keyring");
    return items;
}

std::optional<Bytes> SecretServiceStore::read(const ItemName& name) {
    checkName(name);
    std::lock_guard lock(mutex_);
    CancelTimer timer(bound_);
    requireUnlockedDefault(timer.cancellable());
    auto items = unlockedItems(name, true, timer.cancellable());
    if (!items) return std::nullopt;
    SecretValuePtr value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value) throw SecureStoreError(SecureStoreStatus::Locked, "The keyring refused to give out the item");
    gsize length = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return Bytes(data, data + length);
}

void SecretServiceStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility) {
    checkName(name);
    std::lock_guard lock(mutex_);
    CancelTimer timer(bound_);
    requireUnlockedDefault(timer.cancellable());
    (void)unlockedItems(name, false, timer.cancellable());
    const std::string group = name.accessGroup.value_or("");
    auto attributes = attributesOf(name, group);
    SecretValuePtr secret(secret_value_new(value.empty() ? "" : reinterpret_cast<const char*>(value.data()),
                                           static_cast<gssize>(value.size()), "application/octet-stream"));
    const std::string label = name.service + " " + name.account;
    GError* error = nullptr;
    if (!secret_service_store_sync(service_.get(), itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), secret.get(), timer.cancellable(), &error))
        fail(error, timer.expired(), "storing the item");
}

void SecretServiceStore::remove(const ItemName& name) {
    checkName(name);
    std::lock_guard lock(mutex_);
    CancelTimer timer(bound_);
    requireUnlockedDefault(timer.cancellable());
    (void)unlockedItems(name, false, timer.cancellable());
    const std::string group = name.accessGroup.value_or("");
    auto attributes = attributesOf(name, group);
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    if (!secret_service_clear_sync(service_.get(), itemSchema(), attributes.get(), timer.cancellable(), &error) &&
        error)
        fail(error, timer.expired(), "removing the item");
}

}  // namespace viro::platform
