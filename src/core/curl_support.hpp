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

// A new easy handle attached to the process-wide share handle, so transfers
// reuse connections, TLS sessions and DNS answers across calls and threads.
// Verification of the peer's certificate and host name is on, trusted CAs and
// time-outs come from the settings. Empty on failure.
CurlEasy newSharedEasyHandle();

// A time-out setting in milliseconds.
long settingMilliseconds(Setting key);

// Applies verification, CA bundle and time-outs from the settings.
void applyTransportSettings(CURL* handle);

}  // namespace viro::core
