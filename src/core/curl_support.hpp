// RAII holders for libcurl handles and the transport options every transfer
// of the library shares.
#pragma once

#include <curl/curl.h>

#include <memory>

#include <viro/settings.hpp>

namespace viro::core {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Runs curl_global_init exactly once per process, whichever thread asks first.
void ensureCurlGlobalInit();

// Gives an easy handle of the shared pool back for the next transfer, or
// cleans it up when it must not be reused.
struct PooledEasyReturn {
    // Off for handles whose state outlives curl_easy_reset: cookies read
    // from a jar stay in the handle, and only the clean-up writes the jar.
    bool reusable = true;
    void operator()(CURL* handle) const noexcept;
};
using PooledEasy = std::unique_ptr<CURL, PooledEasyReturn>;

// An easy handle attached to the process-wide share handle, so transfers
// reuse connections, TLS sessions and DNS answers across calls and threads.
// It carries only the options set here: verification of the peer's
// certificate and host name is on, trusted CAs and time-outs come from the
// settings. Handles are kept once used, which spares each transfer making
// and tearing down a handle and its internal multi handle. Empty on failure.
PooledEasy newSharedEasyHandle();

// A time-out setting in milliseconds.
long settingMilliseconds(Setting key);

// Applies verification, CA bundle and time-outs from the settings.
void applyTransportSettings(CURL* handle);

}  // namespace viro::core
