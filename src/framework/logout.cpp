// Ending a login: revocation at the provider, logout and tear-down.
#include <viro/openid_connect.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <viro/logger.hpp>
#include <viro/secure_store_deadline.hpp>

#include "core/curl_support.hpp"
#include "core/oauth/request_core.hpp"
#include "framework/controller_properties.hpp"
#include "framework/helper/login_lock.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/queue.hpp"
#include "platform/reachability.hpp"

namespace viro {

void Controller::revokeToken() {
    if (const auto current = token()) revoke(*current);
}

std::optional<Error> Controller::revoke(const Token& current) {
    std::string credential;
    try {
        credential = Configuration().cridential();
    } catch (const Error&) {
        return std::nullopt;  // no client registration (cleaned meanwhile): nothing to authenticate with
    }
    return revoke(current, credential, Configuration().isProduction());
}

std::optional<Error> Controller::revoke(const Token& current, const std::string& credential, bool production) {
    if (!Reachability::isConnectedToNetwork()) return std::nullopt;
    // Both texts are needed for the two requests; a token lacking one has
    // nothing the provider could revoke with it.
    if (!current.accessToken() || !current.refreshToken()) return std::nullopt;
    // Encoded for the form bodies, where "+" would otherwise become a space.
    const std::string accessToken = formEncode(*current.accessToken());
    const std::string refreshToken = formEncode(*current.refreshToken());
    const int isProduction = production ? 1 : 0;
    // The same two requests as _revokeToken sends, one at a time, so that
    // each one's fate is known. Both share one time budget.
    core::RequestDeadline budget(std::chrono::milliseconds(core::settingMilliseconds(Setting::TotalTimeoutMs)));
    std::optional<ErrorCause> failed;
    takeText(_revokeToken(accessToken.c_str(), nullptr, credential.c_str(), isProduction));
    if (auto cause = lastTransportCause(); cause->kind == ErrorCause::Kind::Transport) failed = cause;
    revokeRefreshToken(refreshToken.c_str(), credential.c_str(), isProduction);
    if (auto cause = lastTransportCause(); !failed && cause->kind == ErrorCause::Kind::Transport) failed = cause;
    if (failed) return VIROError::revocationError().withCause(*failed);
    return std::nullopt;
}

void Controller::stopChecksUnlessNeeded() {
    // A store that refused a write still holds an older login; the next
    // became-active check must stay to write ours over it. Decided under the
    // same lock as a refused write turns the checks on again, so that a
    // refusal arriving meanwhile is never left without a check; and a login
    // that finished meanwhile keeps the checks its exchange turned on.
    std::lock_guard lock(p_->mutex);
    if (!p_->storeBehind && !p_->currentState.contains(VIROState::loggedIn)) TokenHandler::shared().stop();
}

void Controller::requestLogout() { logout(nullptr); }

void Controller::logoutIfCurrent(const std::shared_ptr<const Token>& seen) { logout(&seen); }

void Controller::logout(const std::shared_ptr<const Token>* seen) {
    // The host's logout also gives up a login still waiting for its answer,
    // whose late answer would otherwise sign the user in again.
    if (!seen) dropWaitingAttempt();
    bool signedIn;
    {
        std::unique_lock lock(p_->mutex);
        // One logout at a time; the second finds the user signed out. One
        // that does not end within its budget is left alone rather than
        // joined by a second one side by side.
        if (!p_->logoutDone.wait_for(lock, operationBudget(), [&] { return !p_->loggingOut; })) {
            lock.unlock();
            report(std::nullopt);
            return;
        }
        if (seen && p_->token != *seen) return;
        signedIn = p_->currentState.contains(VIROState::loggedIn) && p_->currentState.contains(VIROState::initialized);
        if (signedIn) {
            p_->loggingOut = true;
            // The refresh in flight decides which tokens are current: those
            // are the ones to revoke. One that does not end within its
            // budget is superseded by this logout and revokes what it gets.
            p_->refreshDone.wait_for(lock, operationBudget(), [&] { return !p_->refreshFlight; });
        }
    }
    if (!signedIn) {
        report(std::nullopt);
        return;
    }
    std::optional<Error> notRevoked;
    platform::globalQueue().sync([&] {
        // Held until the logout is stored: another process of the app may
        // have renewed the tokens, and those are the ones to revoke.
        std::optional<LoginLock> shared = LoginLock::take(operationBudget());
        auto current = token();
        if (shared && loginIsShared() && !storeBehind()) {
            const auto stored = readStoredLogin();
            if (!stored.failure && stored.token && stored.state && stored.state->contains(VIROState::loggedIn) &&
                !sameToken(stored.token.get(), current.get()))
                current = stored.token;
        }
        if (current) notRevoked = revoke(*current);
        {
            // One budget for the logout's writes.
            secure_store::Deadline budget(kStoreBudget);
            changeState([](Properties& p) {
                p.token = nullptr;
                ++p.loginEpoch;
                p.currentState = {VIROState::initialized, VIROState::loggedOut};
                p.loggingOut = false;
                return true;
            });
            p_->logoutDone.notify_all();
            // The revoked token must not come back at the next start.
            TokenHandler::shared().removeStoredToken();
        }
        shared.reset();
        // Stopped before the delegate hears of the logout, so that a login
        // it starts keeps the checks its exchange turns on again.
        stopChecksUnlessNeeded();
        report(notRevoked);
    });
}

VIROState Controller::clean() {
    Logger::logEntry(*this, "clean()", "A2115089-DF32-4C26-9E07-D1E078BADFE9");
    if (currentState().contains(VIROState::loggedIn)) requestLogout();
    // Without a registration there is no login to keep up with.
    stopWatchingOtherProcesses();
    setAuthDelegate(nullptr);
    {
        // Under the attempt lock: an attempt being set up now is either
        // ended here or finds no registration afterwards.
        std::lock_guard attempt(p_->attempt);
        // A login still waiting ends quietly: there is nobody left to tell.
        dropWaitingAttempt();
        {
            secure_store::Deadline budget(kStoreBudget);
            changeState([](Properties& p) {
                p.currentState = {VIROState::uninitialized};
                ++p.loginEpoch;
                return true;
            });
        }
        // Only after the write: the app's stored login is found by its
        // registration when no application id is set.
        Configuration().clean();
    }
    stopChecksUnlessNeeded();
    return currentState();
}

}  // namespace viro
