// Owning handles for the GLib and libsecret objects of the Secret Service
// backend's way through libsecret. Internal: no public header sees GLib.
#pragma once

#include <memory>

#include "platform/glib_library.hpp"

namespace viro::platform {

// A handle holds an object only once the functions are loaded, so its
// release always finds them.
struct GObjectUnref {
    void operator()(gpointer object) const { glib().objectUnref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { glib().errorFree(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { glib().free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GHashTableUnref {
    void operator()(GHashTable* table) const { glib().hashTableUnref(table); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { glib().secretValueUnref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

}  // namespace viro::platform
