// The answer of the authorization server, delivered to the app as a URL.
#include <chrono>

#include "framework/controller_properties.hpp"
#include "framework/instant.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/queue.hpp"

namespace viro {
namespace {

constexpr std::string_view kFileURL = "file:///";
constexpr std::string_view kSecKey = "secKey";
constexpr std::string_view kFunction = "handleURL(url:)";

}  // namespace

bool Controller::stateCheckPasses(const ParamMap& params) const {
    auto state = params.find("state");
    if (state == params.end()) return false;
    std::lock_guard lock(p_->mutex);
    if (state->second != p_->oAuthState || !p_->oAuthStateTimestamp) return false;
    // An answer counts as long as its attempt waits for it (LoginTimeoutMs):
    // a user who takes longer than a couple of minutes must not be told by
    // the browser that the sign-in worked while the app refuses it.
    return Clock::now() - *p_->oAuthStateTimestamp <= std::chrono::duration_cast<Seconds>(p_->stateMaxAge);
}

bool Controller::handleURL(std::string_view url) {
    const std::string s(url);
    if (s.find(kFileURL) != std::string::npos) return false;
    ParamMap params = getParams(s);
    // A URL that is no answer to the login this controller waits for is
    // reported, but changes no login, in memory or stored: any program able
    // to open a URL could otherwise sign the user out, and one arriving
    // before initialize() or after clean() would write over the app's stored
    // login. A waiting attempt goes on.
    if (!stateCheckPasses(params)) {
        report(VIROError::handleURLError());
        return false;
    }
    if (Configuration().isMediumSecure()) {
        if (auto browser = safariViewController())
            platform::mainQueue().async([browser] { browser->dismiss(true, {}); });
    }
    // An answer is expected once: the waiting flag is read and cleared in one
    // step, so the same redirect delivered twice at once is exchanged once.
    auto redirectURI = answerRedirectURI();
    const bool isAnswer = redirectURI && Configuration().redirectURI() && s.find(*redirectURI) != std::string::npos;
    const bool hasError = params.count("error") > 0;
    if (isAnswer && takeWaitingFlag()) {
        releaseAttempt();
        p_->logger.withMessage("You have granted access to resource");
        if (hasError) {
            endAttempt(VIROError::pendingAccessTokenError());
            return true;
        }
        if (currentState().contains(VIROState::loggedIn)) {
            // A login came in place while this attempt waited (another
            // answer, or the stored login once the keyring opened). One login
            // at a time: this answer is not exchanged, so no second pair of
            // tokens comes alive at the provider.
            report(std::nullopt);
            return true;
        }
        requestToken(params);
        return true;
    }
    if (hasError) {
        report(VIROError::strayAccessTokenError());
        return true;
    }
    if (s.find(kSecKey) == std::string::npos) {
        p_->logger.withMessage("It looks like the resource owner denied access");
        p_->logger.printOut(kFunction);
    }
    p_->logger.printOut(kFunction);
    return false;
}

}  // namespace viro
