// The GLib, GObject, GIO and libsecret functions the Secret Service backend
// calls on its one way through libsecret: storing into a keyring that has no
// default collection yet (secret_service_first_collection.hpp). They are
// looked up when that way is first taken instead of being linked: libsecret
// and GLib bring a dozen shared objects and two threads with them, which
// would otherwise come with libviro into every host. The headers still give
// the types and signatures. Internal: no public header sees GLib.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace viro::platform {

struct GLib {
    // libglib-2.0
    decltype(&g_free) free = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    decltype(&g_str_hash) strHash = nullptr;
    decltype(&g_str_equal) strEqual = nullptr;
    decltype(&g_hash_table_new) hashTableNew = nullptr;
    decltype(&g_hash_table_insert) hashTableInsert = nullptr;
    decltype(&g_hash_table_unref) hashTableUnref = nullptr;
    // libgobject-2.0
    decltype(&g_object_unref) objectUnref = nullptr;
    // libgio-2.0
    decltype(&g_io_error_quark) ioErrorQuark = nullptr;
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&g_cancellable_is_cancelled) cancellableIsCancelled = nullptr;
    decltype(&g_dbus_error_quark) dbusErrorQuark = nullptr;
    decltype(&g_dbus_error_get_remote_error) dbusErrorGetRemoteError = nullptr;
    decltype(&g_dbus_error_is_remote_error) dbusErrorIsRemoteError = nullptr;
    // libsecret-1
    decltype(&secret_error_get_quark) secretErrorGetQuark = nullptr;
    decltype(&secret_service_get_sync) secretServiceGetSync = nullptr;
    decltype(&secret_service_store_sync) secretServiceStoreSync = nullptr;
    decltype(&secret_value_new) secretValueNew = nullptr;
    decltype(&secret_value_unref) secretValueUnref = nullptr;
};

// The functions, loaded on the first call (from any thread) and kept for the
// life of the process. Throws SecureStoreError (Unavailable), saying what is
// missing, when the libraries cannot be loaded; every later call throws the
// same.
const GLib& glib();

// For tests: the soname opened in place of libsecret's, so that the way
// without the libraries can be taken on a system that has them. Only a call
// before the first glib() has any effect.
void useSecretLibraryForTesting(const char* soname);

}  // namespace viro::platform
