#include "framework/helper/token_handler.hpp"

#include <memory>

#include <viro/app_events.hpp>

#include "framework/controller_port.hpp"
#include "framework/controller_properties.hpp"
#include "framework/helper/keychain_access.hpp"
#include "framework/helper/login_lock.hpp"
#include "framework/helper/state_handler.hpp"
#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "framework/viro_error.hpp"
#include "platform/app_event_center.hpp"
#include "platform/queue.hpp"

namespace viro {

namespace {

bool inFuture(const std::optional<Instant>& expiry) { return expiry && Clock::now() < *expiry; }

}  // namespace

void ControllerPort::adoptStoredLogin() {
    // Taken over only if nothing changed the state while it was read: a
    // login that finished meanwhile stands.
    const auto version = stateVersion();
    const auto stored = StateHandler::readStoredState();
    if (stored.answered()) adoptStoredStateIfUnchanged(version, stored.value.value_or(VIROState::uninitialized));
}

TokenHandler& TokenHandler::shared() {
    // Never destroyed: checks scheduled on background queues may still run
    // while the process exits.
    static auto* const instance = new TokenHandler();
    return *instance;
}

void TokenHandler::start() {
    auto& center = platform::AppEventCenter::shared();
    center.addObserver(this, AppEvent::BecameActive, [this] { startupCheck(); });
    center.addObserver(this, AppEvent::EnteredBackground, [this] {
        // An app going to the background may not come back: a login the
        // store refused earlier is written whole now, not only its token.
        if (controller().storeBehind()) {
            controller().writeLoginToStore();
        } else {
            saveToken();
        }
    });
}

void TokenHandler::stop() {
    auto& center = platform::AppEventCenter::shared();
    center.removeObserver(this, AppEvent::BecameActive);
    center.removeObserver(this, AppEvent::EnteredBackground);
}

void TokenHandler::saveToken() {
    Logger::logEntry(*this, "saveToken()", "02BD63FE-8132-4863-B26D-67593293BFF4");
    // The app's login lock is always taken before the handler's own.
    auto shared = takeLoginLock();
    if (!shared) return;
    std::lock_guard lock(storeMutex_);
    const auto token = controller().token();
    if (!token) {
        Logger::write("It looks like token is NIL");
        return;
    }
    if (controller().storedLoginUnknown()) {
        // The stored login could not be read yet; writing now could replace
        // a good login with whatever this process holds.
        Logger::write("The stored login is not known yet; the token is not written");
        return;
    }
    writeTokenLocked(*token);
}

std::optional<LoginLock> TokenHandler::takeLoginLock() {
    auto shared = LoginLock::take(operationBudget());
    if (!shared)
        controller().storeWriteFailed(SecureStoreError(SecureStoreStatus::Unavailable,
                                                       "Another process of the app held the stored login too long"));
    return shared;
}

bool TokenHandler::writeToken(const Token& token) {
    auto shared = takeLoginLock();
    if (!shared) return false;
    std::lock_guard lock(storeMutex_);
    return writeTokenLocked(token);
}

bool TokenHandler::writeTokenLocked(const Token& token) {
    if (auto refused = KeychainAccess::shared().writeData(kViroToken, token.archivedData())) {
        controller().storeWriteFailed(*refused);
        return false;
    }
    announceLoginChanged();
    Logger::write("Token has been written into keychain");
    return true;
}

void TokenHandler::removeStoredToken() {
    auto shared = takeLoginLock();
    if (!shared) return;
    std::lock_guard lock(storeMutex_);
    if (auto refused = KeychainAccess::shared().remove(kViroToken)) {
        controller().storeWriteFailed(*refused);
    } else {
        announceLoginChanged();
    }
}

void TokenHandler::loadToken() {
    Logger::logEntry(*this, "loadToken()", "F001DE77-219F-4F26-97ED-051CC68C2646");
    Logger::write("Application did become active. We will try to load token from keychain if it's available");
    auto read = readStoredToken();
    if (!read.answered()) return;
    controller().setToken(read.value.value_or(nullptr));
}

StoreRead<std::shared_ptr<const Token>> TokenHandler::readStoredToken() const {
    auto read = KeychainAccess::shared().readData(kViroToken);
    if (!read.answered()) {
        Logger::write("The secure store did not answer; the stored token stays where it is");
        return {std::nullopt, std::move(read.failure)};
    }
    if (!read.value) {
        Logger::write("It looks like there is no token in keychain");
        return {};
    }
    auto token = Token::fromArchive(*read.value);
    Logger::write(token ? "Token has been restored" : "The stored token could not be read");
    if (!token) return {};
    return {std::make_shared<const Token>(std::move(*token)), std::nullopt};
}

bool TokenHandler::isAccessTokenValid() const {
    const auto token = controller().token();
    return token && inFuture(token->accessTokenExpirationDate());
}

bool TokenHandler::isRefreshTokenValid() const {
    const auto token = controller().token();
    return token && inFuture(token->refreshTokenExpirationDate());
}

void TokenHandler::startupCheck(StoredState stored) {
    platform::globalQueue().async([this, stored] { runStartupCheck(stored); });
}

void TokenHandler::runStartupCheck(StoredState stored) {
    Logger::logEntry(*this, "startupCheck()", "C3E06A1E-936B-406F-92FD-5B403698DAD5");
    Logger::write("The app become active. We will check token to see whether it is still valid");
    auto& viro = controller();
    if (viro.storedLoginUnknown()) {
        viro.restoreStoredLogin();
    } else if (viro.storeBehind()) {
        // A write the store refused left it with an older login than this
        // process holds: write ours instead of reading that back.
        viro.writeLoginToStore();
    } else if (stored == StoredState::reload) {
        // Another process of the app may have signed in, renewed or signed
        // out meanwhile: the stored login is the truth.
        viro.adoptStoredLogin();
    }
    checkToken(nullptr);
}

void TokenHandler::checkToken(Completion completion) {
    Logger::logEntry(*this, "checkToken(completion:)", "4E5227C6-FAC8-4641-8E29-B51CCBD233B1");
    platform::globalQueue().sync([&] { decide(completion); });
}

void TokenHandler::decide(const Completion& completion) {
    auto complete = [&](bool signedIn, std::optional<Error> error) {
        if (completion) completion(signedIn, std::move(error));
    };
    auto& viro = controller();
    // Judged once: the refresh or logout below acts only on this token.
    const auto seen = viro.token();
    if (!viro.currentState().contains(VIROState::loggedIn)) {
        Logger::write("You're not logged in.");
        complete(false, std::nullopt);
        return;
    }
    if (seen && inFuture(seen->accessTokenExpirationDate())) {
        complete(true, std::nullopt);
        return;
    }
    if (seen && inFuture(seen->refreshTokenExpirationDate())) {
        Logger::write("Refresh Token is still valid");
        std::optional<Error> failure;
        try {
            viro.refreshIfCurrent(seen);
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception&) {
            failure = VIROError::refreshTokenError();
        }
        const bool refreshed = !failure;
        complete(refreshed, std::move(failure));
        return;
    }
    Logger::write("Refresh Token is expired. We will call VIRO.requestLogout()");
    complete(false, std::nullopt);
    viro.logoutIfCurrent(seen);
}

}  // namespace viro
