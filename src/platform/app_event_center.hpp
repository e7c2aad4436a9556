// Observers of the host app's life-cycle events (viro/app_events.hpp).
//
// An observer is any object address; it registers an action per event and
// later removes its registrations, as the token store does when the login
// starts and ends. Registering the same observer for the same event again
// replaces its action, so a repeated start never doubles the work per event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <viro/app_events.hpp>

namespace viro::platform {

class AppEventCenter {
public:
    // The center that postAppEvent delivers to.
    static AppEventCenter& shared();

    void addObserver(const void* observer, AppEvent event, std::function<void()> action);
    void removeObserver(const void* observer, AppEvent event);
    void removeObserver(const void* observer);

    // Calls the actions registered for the event, in registration order, on
    // the calling thread. No lock is held while an action runs, so actions may
    // register, remove or post; an action removed before its turn is skipped.
    void post(AppEvent event);

    std::size_t observerCount(AppEvent event) const;

private:
    struct Registration {
        const void* observer;
        AppEvent event;
        std::function<void()> action;
        bool active = true;  // guarded by the center's mutex
    };

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace viro::platform
