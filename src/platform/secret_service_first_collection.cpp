/*
 * Stores one item in the keyring's default collection through libsecret, calling it by way of the
 * function table that glib() returns. The item is described by three attributes and its value is
 * wrapped as a secret. One timer's cancellable goes to both blocking calls, opening the session
 * and storing, so the bound covers them together. When either fails, fail() turns the GLib error
 * and the timer's state into a SecureStoreError.
 */
#include "platform/secret_service_first_collection.hpp"

#include "platform/cancel_timer.hpp"
#include "platform/glib_handles.hpp"

namespace viro::platform {
namespace {

const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        // Zeroing the schema leaves the attribute after the third without a name, which is how
        // libsecret finds the end of the list.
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

// The table borrows the strings; it must not outlive them.
GHashTablePtr attributeTableOf(const ItemName& name, const std::string& group) {
    // Keys are hashed and compared by content, not by pointer. The table has no destroy functions,
    // so freeing it leaves the strings alone.
    GHashTablePtr table(glib().hashTableNew(glib().strHash, glib().strEqual));
    glib().hashTableInsert(table.get(), const_cast<char*>("service"), const_cast<char*>(name.service.c_str()));
    glib().hashTableInsert(table.get(), const_cast<char*>("access-group"), const_cast<char*>(group.c_str()));
    glib().hashTableInsert(table.get(), const_cast<char*>("account"), const_cast<char*>(name.account.c_str()));
    return table;
}

// An error that did not come over D-Bus has no remote name, so the pointer is null and the answer
// is false.
bool isRemote(const GError* error, const char* name) {
    GCharPtr remote(glib().dbusErrorGetRemoteError(error));
    return remote && std::string(remote.get()) == name;
}

// Takes ownership of raw, which may be null. Expiry is tested before the error's kind, because a
// cancelled call comes back as an ordinary I/O error that would hide the timeout.
[[noreturn]] void fail(GError* raw, const char* doing, bool expired) {
    GErrorPtr error(raw);
    const std::string message = std::string(" while ") + doing + (error ? std::string(": ") + error->message : "");
    if (expired)
        throw SecureStoreError(SecureStoreStatus::Unavailable,
                               std::string("The Secret Service did not answer in time while ") + doing);
    if (!error) throw SecureStoreError(SecureStoreStatus::Internal, "The Secret Service failed" + message);
    // This test must precede the next one: a remote IsLocked error is also a remote error and
    // would otherwise be reported as Unavailable.
    if ((error->domain == glib().secretErrorGetQuark() && error->code == SECRET_ERROR_IS_LOCKED) ||
        isRemote(error.get(), "org.freedesktop.Secret.Error.IsLocked"))
        throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
    if (error->domain == glib().dbusErrorQuark() || error->domain == glib().ioErrorQuark() ||
        glib().dbusErrorIsRemoteError(error.get()))
        throw SecureStoreError(SecureStoreStatus::Unavailable, "The Secret Service failed" + message);
    throw SecureStoreError(SecureStoreStatus::Internal, "The Secret Service failed" + message);
}

}  // namespace

void storeMakingTheDefaultCollection(const ItemName& name, const std::string& label,
                                     std::span<const std::uint8_t> value, std::chrono::milliseconds bound) {
    glib();  // throws, saying what is missing, when the libraries are not there
    CancelTimer timer(bound);
    GError* error = nullptr;
    GObjectPtr<SecretService> service(
        glib().secretServiceGetSync(SECRET_SERVICE_OPEN_SESSION, timer.cancellable(), &error));
    if (!service) fail(error, "opening a session", timer.expired());
    // Kept in a named local declared before the table, which holds its c_str() pointer until the
    // store returns.
    const std::string group = name.accessGroup.value_or("");
    auto table = attributeTableOf(name, group);
    // The explicit length keeps values containing zero bytes whole. An empty span may have a null
    // data(), so a literal is passed in its place.
    SecretValuePtr secret(glib().secretValueNew(value.empty() ? "" : reinterpret_cast<const char*>(value.data()),
                                                static_cast<gssize>(value.size()), "application/octet-stream"));
    if (!glib().secretServiceStoreSync(service.get(), itemSchema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), secret.get(), timer.cancellable(), &error))
        fail(error, "storing the item", timer.expired());
}

}  // namespace viro::platform
