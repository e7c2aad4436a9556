#include "core/curl_support.hpp"

#include <array>
#include <mutex>
#include <string>

#include <viro/settings.hpp>

namespace viro::core {
namespace {

// libcurl closes the oldest idle connection of a cache once it holds more
// than the handle's CURLOPT_MAXCONNECTS (5 by default), and with a shared
// cache that count is over every thread's connections. Each thread that
// transfers at the same time keeps one connection per host it talks to, so
// the pool must hold a connection for every worker of the background queues
// and a host app's own threads on each of the hosts (login, API, sandbox)
// without evicting one another's. Idle connections still age out after
// libcurl's idle limit.
constexpr long kSharedPoolConnections = 256;

// libcurl calls these from whichever thread uses a shared resource; one mutex
// per kind of shared data keeps DNS look-ups from waiting on the pool.
class Share {
public:
    static Share& instance() {
        // The CURLSH is deliberately never cleaned up: easy handles on other
        // threads may still use it while static destructors run at exit.
        static Share share;
        return share;
    }

    CURLSH* handle() const { return handle_; }

private:
    Share() : handle_(curl_share_init()) {
        if (handle_ == nullptr) return;
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->mutexFor(data).unlock(); }

    std::mutex& mutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    CURLSH* handle_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

}  // namespace

long settingMilliseconds(Setting key) {
    // The settings layer only accepts 1..86400000, so this cannot fail.
    return std::stol(settings::get(key));
}

void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyTransportSettings(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caBundle = settings::get(Setting::CaBundle);
    if (!caBundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, settingMilliseconds(Setting::ConnectTimeoutMs));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, settingMilliseconds(Setting::TotalTimeoutMs));
}

CurlEasy newSharedEasyHandle() {
    ensureCurlGlobalInit();
    CurlEasy handle(curl_easy_init());
    if (!handle) return handle;
    if (CURLSH* share = Share::instance().handle()) {
        curl_easy_setopt(handle.get(), CURLOPT_SHARE, share);
        curl_easy_setopt(handle.get(), CURLOPT_MAXCONNECTS, kSharedPoolConnections);
    }
    applyTransportSettings(handle.get());
    return handle;
}

}  // namespace viro::core
