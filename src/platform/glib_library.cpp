#include "platform/glib_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <viro/secure_store_error.hpp>

#include "platform/load_once.hpp"

namespace viro::platform {
namespace {

std::atomic<const char*> secretLibrary{"libsecret-1.so.0"};

template <typename F>
void bind(void* library, const char* name, F& function, std::string& missing) {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// Each library is opened RTLD_LOCAL and its functions are looked up through
// its own handle, so a host's functions of the same names never stand in for
// them. A host that already has GLib loaded gets the same copy back (the
// sonames match), so there is still one type system in the process.
//
// Loaded once and kept: the handles are never closed, as GObject types cannot
// be unregistered and calls of other threads may be under way while the
// process exits.
const GLib* load(std::string& failure) {
    // libsecret first: it needs the other three, so when it is missing
    // nothing at all gets loaded.
    const char* sonames[] = {secretLibrary.load(), "libgio-2.0.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0"};
    void* handles[4] = {};
    for (int i = 0; i < 4; ++i) {
        handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            const char* why = dlerror();
            failure = why != nullptr ? why : sonames[i];
            return nullptr;
        }
    }
    void* const secretSo = handles[0];
    void* const gioSo = handles[1];
    void* const gobjectSo = handles[2];
    void* const glibSo = handles[3];

    static GLib calls;
    std::string missing;
    // The member's type must be the one of the function named, so a member
    // cannot be bound to another function by mistake.
#define VIRO_GLIB_BIND(library, member, function) bind<decltype(&function)>(library, #function, calls.member, missing)
    VIRO_GLIB_BIND(glibSo, free, g_free);
    VIRO_GLIB_BIND(glibSo, errorFree, g_error_free);
    VIRO_GLIB_BIND(glibSo, strHash, g_str_hash);
    VIRO_GLIB_BIND(glibSo, strEqual, g_str_equal);
    VIRO_GLIB_BIND(glibSo, hashTableNew, g_hash_table_new);
    VIRO_GLIB_BIND(glibSo, hashTableInsert, g_hash_table_insert);
    VIRO_GLIB_BIND(glibSo, hashTableUnref, g_hash_table_unref);
    VIRO_GLIB_BIND(gobjectSo, objectUnref, g_object_unref);
    VIRO_GLIB_BIND(gioSo, ioErrorQuark, g_io_error_quark);
    VIRO_GLIB_BIND(gioSo, cancellableNew, g_cancellable_new);
    VIRO_GLIB_BIND(gioSo, cancellableCancel, g_cancellable_cancel);
    VIRO_GLIB_BIND(gioSo, cancellableIsCancelled, g_cancellable_is_cancelled);
    VIRO_GLIB_BIND(gioSo, dbusErrorQuark, g_dbus_error_quark);
    VIRO_GLIB_BIND(gioSo, dbusErrorGetRemoteError, g_dbus_error_get_remote_error);
    VIRO_GLIB_BIND(gioSo, dbusErrorIsRemoteError, g_dbus_error_is_remote_error);
    VIRO_GLIB_BIND(secretSo, secretErrorGetQuark, secret_error_get_quark);
    VIRO_GLIB_BIND(secretSo, secretServiceGetSync, secret_service_get_sync);
    VIRO_GLIB_BIND(secretSo, secretServiceStoreSync, secret_service_store_sync);
    VIRO_GLIB_BIND(secretSo, secretValueNew, secret_value_new);
    VIRO_GLIB_BIND(secretSo, secretValueUnref, secret_value_unref);
#undef VIRO_GLIB_BIND
    if (!missing.empty()) {
        failure = "the libraries lack " + missing;
        return nullptr;
    }
    return &calls;
}

}  // namespace

const GLib& glib() {
    const auto [loaded, failure] = loadOnce<GLib, load>("libsecret and GLib", "the Secret Service is not used");
    if (loaded == nullptr)
        throw SecureStoreError(SecureStoreStatus::Unavailable,
                               "The Secret Service cannot be used without libsecret and GLib: " + std::string(failure));
    return *loaded;
}

void useSecretLibraryForTesting(const char* soname) { secretLibrary.store(soname); }

}  // namespace viro::platform
