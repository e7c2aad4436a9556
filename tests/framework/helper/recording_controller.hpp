// The controller stand-in with a recorded refresh and logout, installed for
// the length of a test together with an in-memory secure store.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <viro/error.hpp>
#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>

#include "framework/controller_port.hpp"
#include "framework/controller_stand_in.hpp"
#include "framework/token.hpp"

namespace viro::test {

class RecordingController : public StandInController {
public:
    // What the next refresh does: set this token, or throw this error.
    std::shared_ptr<const Token> refreshedToken;
    std::optional<Error> refreshFailure;

    void refreshAccessToken() override {
        note("refresh");
        if (refreshFailure) throw *refreshFailure;
        setToken(refreshedToken);
    }

    void requestLogout() override {
        note("logout");
        StandInController::requestLogout();
        ++finishedLogouts;
    }

    // Logouts that have returned: after that a background check no longer
    // touches the controller.
    std::atomic<int> finishedLogouts{0};

    void note(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Installs a fresh RecordingController and MemoryStore; restores both after.
class ControllerScope {
public:
    ControllerScope() {
        secure_store::setBackend(store);
        installController(&controller);
    }
    ~ControllerScope() {
        installController(nullptr);
        secure_store::setBackend(nullptr);
    }
    ControllerScope(const ControllerScope&) = delete;
    ControllerScope& operator=(const ControllerScope&) = delete;

    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    RecordingController controller;
};

}  // namespace viro::test
