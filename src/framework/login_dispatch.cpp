// Starting a login: the authorization request, its state bookkeeping, the
// hand-over to the sign-in app, the in-app browser or the default browser,
// and the end of an attempt that waits for its answer (loopback listener,
// time-out, cancellation).
#include <chrono>
#include <cstdlib>
#include <memory>

#include <viro/in_app_browser.hpp>
#include <viro/logger.hpp>
#include <viro/openid_connect.h>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/log_output.hpp"
#include "framework/helper/viro_helper.hpp"
#include "framework/instant.hpp"
#include "framework/request_core_text.hpp"
#include "framework/url_query.hpp"
#include "framework/viro_api_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/bundle_info.hpp"
#include "platform/queue.hpp"

namespace viro {
namespace {

constexpr std::string_view kSignInAppScheme = "ORVEKLorimo://";
constexpr std::string_view kDisplayName = "&displayname=";
constexpr std::string_view kIsOrvek = "&isOrvek=true";
constexpr std::string_view kNoConfiguration = "B5D0A7E3C291";
constexpr std::string_view kRequestTooLong = "3C8E2F6A1D47";
constexpr std::string_view kHelperWindowPrefix = "<UITextEffectsWindow";
// A host's view-controller chain is walked at most this far, so a chain that
// loops back on itself cannot hang the main queue.
constexpr int kMaxPresentationDepth = 64;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

void VIROapi::requestLogin() {
    platform::globalQueue(platform::QoS::UserInitiated).async([this] {
        VIROState state = currentState();
        if (state == VIROState::uninitialized) {
            if (auto delegate = authDelegate()) delegate->viroAuthStateChanged(VIROState::uninitialized, std::nullopt);
        } else if (state.contains(VIROState::loggedIn)) {
            report(std::nullopt);
        } else {
            requestAuthorization();
        }
    });
}

void VIROapi::requestAuthorization() {
    std::optional<Error> notStarted;
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    {
        // One attempt at a time: the verifier the request core draws and the
        // state remembered here must come from the same request.
        std::lock_guard attempt(p_->attempt);
        std::uint64_t id;
        {
            std::lock_guard lock(p_->mutex);
            id = ++p_->attemptId;
            listener = std::move(p_->listener);
            timer = std::move(p_->attemptTimer);
            p_->attemptRedirectURI.reset();
        }
        // The earlier attempt's listener must let go of a fixed port before
        // this attempt binds it again.
        listener.reset();
        timer.reset();
        auto& configuration = Configuration();
        auto redirectURI = configuration.redirectURI();
        auto clientID = configuration.clientID();
        auto scope = configuration.scope();
        std::string url;
        if (!redirectURI || !clientID || !scope) {
            Logger::write("No authorization request without a client configuration");
            notStarted = VIROError::loginNotStartedError(std::string(kNoConfiguration));
        } else if (auto loopback = platform::parseLoopbackRedirect(*redirectURI)) {
            listener = platform::LoopbackListener::start(
                *loopback, [this, id](const std::string& answer) { return takeLoopbackAnswer(id, answer); });
            if (listener) {
                redirectURI = listener->redirectURI();
            } else {
                Logger::write("The loopback redirect address cannot be listened on");
                notStarted = VIROError::loopbackListenerError();
            }
        }
        if (!notStarted) {
            url = takeText(_authorizationRequest(redirectURI->c_str(), clientID->c_str(), scope->c_str(),
                                                 configuration.isProduction() ? 1 : 0));
            if (url.empty()) {
                Logger::write("The client configuration does not fit into an authorization request");
                notStarted = VIROError::loginNotStartedError(std::string(kRequestTooLong));
            }
        }
        if (!notStarted) {
            saveStateTemporary(url);
            const auto timeout = std::chrono::milliseconds(std::stoll(settings::get(Setting::LoginTimeoutMs)));
            {
                std::lock_guard lock(p_->mutex);
                p_->waitingForAccessToken = true;
                p_->attemptRedirectURI = redirectURI;
                p_->listener = std::move(listener);
                // The timer's thread only hands the time-out on: ending the
                // attempt destroys the timer, which must not happen on its
                // own thread.
                p_->attemptTimer = std::make_unique<platform::OneShotTimer>(timeout, [this, id] {
                    platform::globalQueue().async([this, id] { abandonLogin(id, VIROError::loginTimedOutError()); });
                });
            }
            if (handOver(url)) return;
            Logger::write("Nothing on this desktop opens the sign-in");
            notStarted = VIROError::noSignInOpenerError();
            std::lock_guard lock(p_->mutex);
            p_->waitingForAccessToken = false;
            listener = std::move(p_->listener);
            timer = std::move(p_->attemptTimer);
        }
    }
    listener.reset();
    timer.reset();
    // Not signed in (requestLogin stops before this while signed in): the
    // failure moves to [initialized, loggedOut] like every other one.
    setCurrentState({VIROState::initialized, VIROState::loggedOut});
    report(notStarted);
}

bool VIROapi::handOver(const std::string& url) {
    auto opener = url_handling::handler();
    if (Configuration().isMediumSecure()) {
        if (in_app_browser::windowSystem()) {
            callSafariViewController(url);
            return true;
        }
        // No toolkit adapter: embedded views are no place for a sign-in
        // anyway, so the user's own browser shows the same pages.
        std::string browserURL = url;
        replaceAll(browserURL, "https://" + settings::get(Setting::LoginHost) + "/",
                   "https://" + settings::get(Setting::BrowserLoginHost) + "/");
        if (!opener->canOpen(browserURL)) return false;
        Logger::write("Authorization request with URL: " + browserURL);
        VIROHelper::openExternalURL(browserURL);
        return true;
    }
    if (Configuration().isProduction() && opener->canOpen(std::string(kSignInAppScheme))) {
        callLorimo(url);
        return true;
    }
    // The sandbox always signs in on the web; in production the web is the
    // fallback when no sign-in app is installed, rather than a URL nobody takes.
    if (!opener->canOpen(url)) return false;
    callBrowser(url);
    return true;
}

void VIROapi::callBrowser(const std::string& url) {
    std::string name = percentEncodeForQuery(platform::hostAppName().value_or(""));
    Logger::write("Authorization request with URL: " + url);
    VIROHelper::openExternalURL(url + std::string(kDisplayName) + name + std::string(kIsOrvek));
}

bool VIROapi::takeLoopbackAnswer(std::uint64_t attempt, const std::string& url) {
    const ParamMap params = getParams(url);
    const auto state = params.find("state");
    {
        std::lock_guard lock(p_->mutex);
        if (p_->attemptId != attempt || !p_->waitingForAccessToken.value_or(false)) return false;
        if (state == params.end() || !state->second || state->second != p_->oAuthState) return false;
    }
    // Delivered as the desktop delivers a URL to an app, on the main queue;
    // the listener's thread goes on to answer the browser.
    platform::mainQueue().async([this, url] { handleURL(url); });
    return true;
}

bool VIROapi::cancelLogin() { return abandonLogin(std::nullopt, VIROError::loginCancelledError()); }

bool VIROapi::abandonLogin(std::optional<std::uint64_t> attempt, const Error& error) {
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    const bool ended = changeState([&](Properties& p) {
        if (attempt && p.attemptId != *attempt) return false;
        if (!p.waitingForAccessToken.value_or(false)) return false;
        // A later answer finds nobody waiting and is not exchanged.
        p.waitingForAccessToken = false;
        listener = std::move(p.listener);
        timer = std::move(p.attemptTimer);
        if (!p.currentState.contains(VIROState::loggedIn)) p.currentState = {VIROState::initialized, VIROState::loggedOut};
        return true;
    });
    listener.reset();
    timer.reset();
    if (ended) report(error);
    return ended;
}

void VIROapi::releaseAttempt() {
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    {
        std::lock_guard lock(p_->mutex);
        listener = std::move(p_->listener);
        timer = std::move(p_->attemptTimer);
    }
}

std::optional<std::string> VIROapi::answerRedirectURI() const {
    std::lock_guard lock(p_->mutex);
    if (p_->attemptRedirectURI) return p_->attemptRedirectURI;
    return Configuration().redirectURI();
}

void VIROapi::saveStateTemporary(const std::string& from) {
    ParamMap params = getParams(from);
    auto state = params.find("state");
    std::lock_guard lock(p_->mutex);
    p_->oAuthState = state == params.end() ? std::nullopt : state->second;
    p_->oAuthStateTimestamp = Clock::now();
}

void VIROapi::callLorimo(const std::string& urlString) {
    std::string name = percentEncodeForQuery(platform::hostAppName().value_or(""));
    std::string url = urlString;
    if (Configuration().isProduction())
        replaceAll(url, "https://" + settings::get(Setting::LoginHost) + "/openid/", kSignInAppScheme);
    std::string final = url + std::string(kDisplayName) + name + std::string(kIsOrvek);
    Logger::write("Authorization request with URL: " + url);
    VIROHelper::openExternalURL(final);
}

void VIROapi::callSafariViewController(const std::string& urlString) {
    platform::mainQueue().async([this, urlString] {
        std::string url = urlString;
        replaceAll(url, "https://" + settings::get(Setting::LoginHost) + "/",
                   "https://" + settings::get(Setting::BrowserLoginHost) + "/");
        auto windows = in_app_browser::windowSystem();
        if (!windows) {
            Logger::write("The in-app browser needs a window system adapter (viro::in_app_browser)");
            return;
        }
        auto browser = windows->makeBrowser(url);
        if (!browser) return;
        setSafariViewController(browser);
        browser->setModalPresentationStyle(ModalPresentationStyle::Popover);
        if (auto top = getTopViewController()) top->present(browser, true, {});
    });
}

std::shared_ptr<ViewController> VIROapi::getTopViewController() const {
    auto system = in_app_browser::windowSystem();
    if (!system) return nullptr;
    auto windows = system->windows();
    auto window = system->keyWindow();
    if (window && window->windowLevel() > kNormalWindowLevel && windows.size() >= 2) window = windows[windows.size() - 2];
    std::shared_ptr<ViewController> top = window ? window->rootViewController() : nullptr;
    for (auto it = windows.rbegin(); !top && it != windows.rend(); ++it) {
        if (!*it) continue;
        if ((*it)->description().rfind(kHelperWindowPrefix, 0) == 0) {
            logOutput(LogLevel::debug, "do not use UITextEffectsWindow\n");
            continue;
        }
        top = (*it)->rootViewController();
    }
    for (int depth = 0; top && depth < kMaxPresentationDepth; ++depth) {
        auto presented = top->presentedViewController();
        if (!presented) break;
        top = presented;
    }
    return top;
}

ParamMap VIROapi::getParams(std::string_view url) const {
    std::string text(url);
    replaceAll(text, "#code", "?code");
    replaceAll(text, "#error", "?error");
    return queryItems(text);
}

}  // namespace viro
