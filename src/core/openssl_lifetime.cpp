// OpenSSL must outlive every thread of the library.
//
// By default OpenSSL frees its global state (locks, providers, fetched
// algorithms) from an atexit handler. The library's background work (the
// start-up check reading the secure store, a refresh in flight, a transfer
// still ending) may run while the host returns from main, and would then
// lock a freed lock and crash the exiting process. Taking the first
// initialisation here, before main and before anything else in the process
// uses OpenSSL, tells it not to register that handler: its memory goes back
// to the system with the process, like the library's own singletons.
//
// A host that itself initialised OpenSSL before loading the library keeps
// the clean-up it chose.
#include <openssl/crypto.h>

// Not exported; a plain name only so that a static build can ask the linker
// to keep this object, which nothing calls.
extern "C" [[gnu::constructor(101)]] void viro_keep_openssl_until_exit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
