// The GLib, GObject, GIO and libsecret functions the Secret Service backend
// calls. They are looked up when the backend is first used instead of being
// linked: libsecret and GLib bring a dozen shared objects with them, which
// would otherwise load with libviro into every host, also those that never
// reach the Secret Service. The headers still give the types and signatures.
// Internal: no public header sees GLib.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace viro::platform {

struct GLib {
    // libglib-2.0
    decltype(&g_free) free = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    decltype(&g_error_matches) errorMatches = nullptr;
    decltype(&g_strcmp0) strcmp0 = nullptr;
    decltype(&g_utf8_validate) utf8Validate = nullptr;
    decltype(&g_str_hash) strHash = nullptr;
    decltype(&g_str_equal) strEqual = nullptr;
    decltype(&g_hash_table_new) hashTableNew = nullptr;
    decltype(&g_hash_table_insert) hashTableInsert = nullptr;
    decltype(&g_hash_table_unref) hashTableUnref = nullptr;
    decltype(&g_variant_builder_init) variantBuilderInit = nullptr;
    decltype(&g_variant_builder_add) variantBuilderAdd = nullptr;
    decltype(&g_variant_builder_end) variantBuilderEnd = nullptr;
    decltype(&g_variant_new) variantNew = nullptr;
    decltype(&g_variant_new_string) variantNewString = nullptr;
    decltype(&g_variant_new_fixed_array) variantNewFixedArray = nullptr;
    decltype(&g_variant_get) variantGet = nullptr;
    decltype(&g_variant_get_child) variantGetChild = nullptr;
    decltype(&g_variant_get_child_value) variantGetChildValue = nullptr;
    decltype(&g_variant_get_variant) variantGetVariant = nullptr;
    decltype(&g_variant_get_boolean) variantGetBoolean = nullptr;
    decltype(&g_variant_get_fixed_array) variantGetFixedArray = nullptr;
    decltype(&g_variant_is_of_type) variantIsOfType = nullptr;
    decltype(&g_variant_n_children) variantNChildren = nullptr;
    decltype(&g_variant_ref_sink) variantRefSink = nullptr;
    decltype(&g_variant_unref) variantUnref = nullptr;
    // libgobject-2.0
    decltype(&g_object_unref) objectUnref = nullptr;
    // libgio-2.0
    decltype(&g_io_error_quark) ioErrorQuark = nullptr;
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&g_cancellable_is_cancelled) cancellableIsCancelled = nullptr;
    decltype(&g_dbus_address_get_for_bus_sync) dbusAddressGetForBusSync = nullptr;
    decltype(&g_dbus_connection_new_for_address_sync) dbusConnectionNewForAddressSync = nullptr;
    decltype(&g_dbus_connection_call_sync) dbusConnectionCallSync = nullptr;
    decltype(&g_dbus_connection_close) dbusConnectionClose = nullptr;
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

// What G_VARIANT_TYPE gives, without its validation, which would be one more
// call into GLib; every type string here is a literal of ours.
inline const GVariantType* variantType(const char* text) { return reinterpret_cast<const GVariantType*>(text); }

// For tests: the soname opened in place of libsecret's, so that the way
// without the libraries can be taken on a system that has them. Only a call
// before the first glib() has any effect.
void useSecretLibraryForTesting(const char* soname);

}  // namespace viro::platform
