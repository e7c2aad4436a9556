/*
 * Keeps a list of registrations and runs the matching actions when an event is posted. The list
 * and the active flags change only under the mutex, while post() works on its own copy of the list
 * and runs actions unlocked. The active flag links the two: it tells a running post() that a
 * registration it copied has since been removed or replaced.
 */
#include "platform/app_event_center.hpp"

#include <algorithm>
#include <utility>

namespace viro::platform {

AppEventCenter& AppEventCenter::shared() {
    static AppEventCenter* center = new AppEventCenter;
    return *center;
}

void AppEventCenter::addObserver(const void* observer, AppEvent event, std::function<void()> action) {
    auto registration = std::make_shared<Registration>(Registration{observer, event, std::move(action)});
    std::lock_guard lock(mutex_);
    for (auto& r : registrations_) {
        if (r->observer == observer && r->event == event) {
            // A post() under way may already hold the old registration, so it is switched off
            // before the new one takes its slot. The slot keeps its place in the order of calls.
            r->active = false;
            r = std::move(registration);
            return;
        }
    }
    registrations_.push_back(std::move(registration));
}

void AppEventCenter::removeObserver(const void* observer, AppEvent event) {
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [&](const auto& r) {
        if (r->observer != observer || r->event != event) return false;
        r->active = false;
        return true;
    });
}

void AppEventCenter::removeObserver(const void* observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [&](const auto& r) {
        if (r->observer != observer) return false;
        r->active = false;
        return true;
    });
}

void AppEventCenter::post(AppEvent event) {
    // Shared pointers keep a registration and its action alive even if it is removed while the
    // action runs. What is registered during a post is not in this copy and waits for the next
    // one.
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& r : registrations_)
            if (r->event == event) targets.push_back(r);
    }
    for (const auto& r : targets) {
        {
            std::lock_guard lock(mutex_);
            if (!r->active) continue;
        }
        r->action();
    }
}

std::size_t AppEventCenter::observerCount(AppEvent event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(registrations_.begin(), registrations_.end(), [&](const auto& r) { return r->event == event; }));
}

}  // namespace viro::platform

namespace viro {

void postAppEvent(AppEvent event) { platform::AppEventCenter::shared().post(event); }

}  // namespace viro
