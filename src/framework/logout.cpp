// Ending a login: revocation at the provider, logout and tear-down.
#include <cstdlib>
#include <memory>

#include <viro/logger.hpp>
#include <viro/openid_connect.h>
#include <viro/viro_api.hpp>

#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "platform/queue.hpp"
#include "platform/reachability.hpp"

namespace viro {

void VIROapi::revokeToken() {
    const auto current = token();
    if (!current || !Reachability::isConnectedToNetwork()) return;
    // Both texts are needed for the two requests; a token lacking one has
    // nothing the provider could revoke with it.
    if (!current->accessToken() || !current->refreshToken()) return;
    std::string credential;
    try {
        credential = Configuration().cridential();
    } catch (const Error&) {
        return;  // no client registration (cleaned meanwhile): nothing to authenticate with
    }
    // Encoded for the form bodies, where "+" would otherwise become a space.
    const std::string accessToken = formEncode(*current->accessToken());
    const std::string refreshToken = formEncode(*current->refreshToken());
    MemoryStruct answer =
        _revokeToken(accessToken.c_str(), refreshToken.c_str(), credential.c_str(), Configuration().isProduction());
    std::free(answer.memory);
}

void VIROapi::requestLogout() {
    const VIROState state = currentState();
    if (!(state.contains(VIROState::loggedIn) && state.contains(VIROState::initialized))) {
        report(std::nullopt);
        return;
    }
    platform::globalQueue().sync([this] {
        revokeToken();
        setToken(nullptr);
        // The revoked token must not come back at the next start.
        TokenHandler::shared().removeStoredToken();
        setCurrentState({VIROState::initialized, VIROState::loggedOut});
        report(std::nullopt);
        TokenHandler::shared().saveToken();
        TokenHandler::shared().stop();
    });
}

VIROState VIROapi::clean() {
    Logger::logEntry(*this, "clean()", "A2115089-DF32-4C26-9E07-D1E078BADFE9");
    if (currentState().contains(VIROState::loggedIn)) requestLogout();
    setAuthDelegate(nullptr);
    Configuration().clean();
    setCurrentState({VIROState::uninitialized});
    TokenHandler::shared().stop();
    return currentState();
}

}  // namespace viro
