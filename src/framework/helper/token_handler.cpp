#include "framework/helper/token_handler.hpp"

#include <memory>

#include <viro/app_events.hpp>

#include "framework/controller_port.hpp"
#include "framework/helper/keychain_access.hpp"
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

TokenHandler& TokenHandler::shared() {
    // Never destroyed: checks scheduled on background queues may still run
    // while the process exits.
    static auto* const instance = new TokenHandler();
    return *instance;
}

void TokenHandler::start() {
    auto& center = platform::AppEventCenter::shared();
    center.addObserver(this, AppEvent::BecameActive, [this] { startupCheck(); });
    center.addObserver(this, AppEvent::EnteredBackground, [this] { saveToken(); });
}

void TokenHandler::stop() {
    auto& center = platform::AppEventCenter::shared();
    center.removeObserver(this, AppEvent::BecameActive);
    center.removeObserver(this, AppEvent::EnteredBackground);
}

void TokenHandler::saveToken() {
    Logger::logEntry(*this, "saveToken()", "02BD63FE-8132-4863-B26D-67593293BFF4");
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
    if (!KeychainAccess::shared().writeDataToKeychain(kViroToken, token->archivedData())) {
        controller().storeWriteFailed();
        return;
    }
    Logger::write("Token has been written into keychain");
}

void TokenHandler::removeStoredToken() {
    std::lock_guard lock(storeMutex_);
    if (!KeychainAccess::shared().deleteFromSharedKeychain(kViroToken)) controller().storeWriteFailed();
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

void TokenHandler::startupCheck() {
    platform::globalQueue().async([this] {
        Logger::logEntry(*this, "startupCheck()", "C3E06A1E-936B-406F-92FD-5B403698DAD5");
        Logger::write("The app become active. We will check token to see whether it is still valid");
        auto& viro = controller();
        if (viro.storedLoginUnknown()) {
            viro.restoreStoredLogin();
        } else if (viro.storeBehind()) {
            // A write the store refused left it with an older login than
            // this process holds: write ours instead of reading that back.
            viro.writeLoginToStore();
        } else {
            // The stored state is written back only if nothing changed the
            // state while it was read: a login that finished meanwhile stands.
            const auto version = viro.stateVersion();
            const auto stored = StateHandler::readStoredState();
            if (stored.answered())
                viro.adoptStoredStateIfUnchanged(version, stored.value.value_or(VIROState::uninitialized));
        }
        checkToken(nullptr);
    });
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
