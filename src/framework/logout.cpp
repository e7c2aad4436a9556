// Ending a login: revocation at the provider, logout and tear-down.
#include <chrono>
#include <cstdlib>
#include <memory>

#include <viro/logger.hpp>
#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "core/curl_support.hpp"
#include "core/oauth/request_core.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/request_core_text.hpp"
#include "framework/token.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/queue.hpp"
#include "platform/reachability.hpp"

namespace viro {
namespace {

// A logout waits at most this long for a refresh in flight or another
// logout; both are bounded by the request time-outs well below it.
constexpr auto kOperationWait = std::chrono::seconds(120);

}  // namespace

void VIROapi::revokeToken() {
    if (const auto current = token()) revoke(*current);
}

std::optional<Error> VIROapi::revoke(const Token& current) {
    std::string credential;
    try {
        credential = Configuration().cridential();
    } catch (const Error&) {
        return std::nullopt;  // no client registration (cleaned meanwhile): nothing to authenticate with
    }
    return revoke(current, credential, Configuration().isProduction());
}

std::optional<Error> VIROapi::revoke(const Token& current, const std::string& credential, bool production) {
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

void VIROapi::stopChecksUnlessStoreBehind() {
    // A store that refused the logout's writes still holds the login; the
    // next became-active check must stay to write the logout over it.
    if (!storeBehind()) TokenHandler::shared().stop();
}

void VIROapi::requestLogout() { logout(nullptr); }

void VIROapi::logoutIfCurrent(const std::shared_ptr<const Token>& seen) { logout(&seen); }

void VIROapi::logout(const std::shared_ptr<const Token>* seen) {
    bool signedIn;
    {
        std::unique_lock lock(p_->mutex);
        // One logout at a time; the second finds the user signed out.
        p_->logoutDone.wait_for(lock, kOperationWait, [&] { return !p_->loggingOut; });
        if (seen && p_->token != *seen) return;
        signedIn = p_->currentState.contains(VIROState::loggedIn) && p_->currentState.contains(VIROState::initialized);
        if (signedIn) {
            p_->loggingOut = true;
            // The refresh in flight decides which tokens are current: those
            // are the ones to revoke, or they would stay alive at the provider.
            p_->refreshDone.wait_for(lock, kOperationWait, [&] { return !p_->refreshFlight; });
        }
    }
    if (!signedIn) {
        report(std::nullopt);
        return;
    }
    std::optional<Error> notRevoked;
    platform::globalQueue().sync([&] {
        const auto current = token();
        if (current) notRevoked = revoke(*current);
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
        TokenHandler::shared().saveToken();
        // Stopped before the delegate hears of the logout, so that a login
        // it starts keeps the checks its exchange turns on again.
        stopChecksUnlessStoreBehind();
        report(notRevoked);
    });
}

VIROState VIROapi::clean() {
    Logger::logEntry(*this, "clean()", "A2115089-DF32-4C26-9E07-D1E078BADFE9");
    if (currentState().contains(VIROState::loggedIn)) requestLogout();
    setAuthDelegate(nullptr);
    // A login still waiting ends quietly: there is nobody left to tell.
    setWaitingForAccessToken(false);
    releaseAttempt();
    Configuration().clean();
    changeState([](Properties& p) {
        p.currentState = {VIROState::uninitialized};
        ++p.loginEpoch;
        return true;
    });
    stopChecksUnlessStoreBehind();
    return currentState();
}

}  // namespace viro
