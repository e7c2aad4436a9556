// HTTPS sessions that carry the user's access token.
#include "framework/controller.hpp"

#include "framework/instant.hpp"
#include "framework/token.hpp"
#include "framework/viro_error.hpp"

namespace viro {
namespace {

// An access token counts as expired here only this long after its expiry,
// so that one expiring while a request is prepared is still used.
constexpr Seconds kExpiryGrace{5.0};

}  // namespace

URLSession Controller::createSession() {
    // An empty access token (as in the answer of a refused sign-in) is no
    // token.
    auto current = token();
    if (!current || !current->accessTokenExpirationDate() || !current->hasAccessToken())
        throw VIROError::noSessionTokenError();
    if (*current->accessTokenExpirationDate() < Clock::now() - kExpiryGrace) {
        refreshUnlessReplaced(current);
        current = token();
        // Logged out while refreshing: there is no token to carry any more.
        if (!current || !current->hasAccessToken()) throw VIROError::noSessionTokenError();
    }
    auto configuration = URLSessionConfiguration::defaultConfiguration();
    configuration.httpAdditionalHeaders = {{"Authorization", "Bearer " + *current->accessToken()}};
    return URLSession(std::move(configuration));
}

URLSession Controller::session() {
    try {
        return createSession();
    } catch (const Error&) {
        return URLSession(URLSessionConfiguration::defaultConfiguration());
    }
}

std::optional<TavrelAPI> Controller::tavrelAPI() {
    try {
        return TavrelAPI(createSession());
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace viro
