// A controller for the token store's tests: it keeps token and state in
// memory, stores every state assignment as the real controller does, and
// records the refreshes and logouts the token checks ask for. Installed for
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
#include "framework/helper/state_handler.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"

namespace viro::test {

class RecordingController : public ControllerPort {
public:
    std::shared_ptr<const Token> token() const override {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void setToken(std::shared_ptr<const Token> token) override {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    VIROState currentState() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void setCurrentState(VIROState state) override {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
        }
        StateHandler::saveCurrentState();
    }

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
        const auto state = currentState();
        if (state.contains(VIROState::loggedIn) && state.contains(VIROState::initialized)) {
            setToken(nullptr);
            setCurrentState({VIROState::initialized, VIROState::loggedOut});
            TokenHandler::shared().saveToken();
            TokenHandler::shared().stop();
        }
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
    std::shared_ptr<const Token> token_;
    VIROState state_ = VIROState::uninitialized;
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
