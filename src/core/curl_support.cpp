#include "core/curl_support.hpp"

#include <array>
#include <mutex>
#include <string>
#include <vector>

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

// Idle easy handles, all attached to the share. More threads than this
// transferring at once only means the surplus handles are cleaned up after
// use; nothing waits for a handle.
class IdleHandles {
public:
    static IdleHandles& instance() {
        // Never destroyed, like the share: a thread may return a handle
        // while static destructors run.
        static IdleHandles* idle = new IdleHandles;
        return *idle;
    }

    CURL* take() {
        const std::lock_guard lock(mutex_);
        if (handles_.empty()) return nullptr;
        CURL* handle = handles_.back();
        handles_.pop_back();
        return handle;
    }

    bool keep(CURL* handle) {
        const std::lock_guard lock(mutex_);
        if (handles_.size() >= kMostIdle) return false;
        handles_.push_back(handle);
        return true;
    }

private:
    static constexpr std::size_t kMostIdle = 64;
    std::mutex mutex_;
    std::vector<CURL*> handles_;
};

}  // namespace

void PooledEasyReturn::operator()(CURL* handle) const noexcept {
    if (reusable) {
        // Forgets every option and pointer of the last transfer; the share,
        // and with it the pooled connections, stays attached.
        curl_easy_reset(handle);
        if (IdleHandles::instance().keep(handle)) return;
    }
    curl_easy_cleanup(handle);
}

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

PooledEasy newSharedEasyHandle() {
    ensureCurlGlobalInit();
    CURLSH* share = Share::instance().handle();
    PooledEasy handle(share ? IdleHandles::instance().take() : nullptr);
    if (!handle) {
        handle.reset(curl_easy_init());
        if (!handle) return handle;
        // A handle without the share is never pooled: the pool is for
        // handles that share connections.
        if (share == nullptr) handle.get_deleter().reusable = false;
        else curl_easy_setopt(handle.get(), CURLOPT_SHARE, share);
    }
    if (share) curl_easy_setopt(handle.get(), CURLOPT_MAXCONNECTS, kSharedPoolConnections);
    applyTransportSettings(handle.get());
    return handle;
}

}  // namespace viro::core
