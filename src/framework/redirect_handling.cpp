// The answer of the authorization server, delivered to the app as a URL.
#include <chrono>

#include <viro/viro_api.hpp>

#include "framework/instant.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/queue.hpp"

namespace viro {
namespace {

constexpr std::string_view kFileURL = "file:///";
constexpr std::string_view kSecKey = "secKey";
constexpr auto kMaxStateAge = std::chrono::seconds(120);
constexpr std::string_view kFunction = "handleURL(url:)";

const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};

}  // namespace

bool VIROapi::stateCheckPasses(const ParamMap& params) const {
    auto state = params.find("state");
    if (state == params.end()) return false;
    std::lock_guard lock(p_->mutex);
    if (state->second != p_->oAuthState || !p_->oAuthStateTimestamp) return false;
    return Clock::now() - *p_->oAuthStateTimestamp <= kMaxStateAge;
}

bool VIROapi::handleURL(std::string_view url) {
    const std::string s(url);
    if (s.find(kFileURL) != std::string::npos) return false;
    ParamMap params = getParams(s);
    // A URL that is no answer to the login this controller waits for must not
    // end a login that is in place: any program able to open a URL could
    // otherwise sign the user out. It is still reported.
    const bool signedIn = currentState().contains(VIROState::loggedIn);
    if (!stateCheckPasses(params)) {
        if (!signedIn) setCurrentState(kLoggedOut);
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
            setCurrentState(kLoggedOut);
            report(VIROError::pendingAccessTokenError());
            return true;
        }
        requestToken(params);
        return true;
    }
    if (hasError) {
        if (!signedIn) setCurrentState(kLoggedOut);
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
