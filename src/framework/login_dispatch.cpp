// Starting a login: the authorization request, its state bookkeeping, the
// hand-over to the sign-in app, the in-app browser or the default browser,
// and the end of an attempt that waits for its answer (loopback listener,
// time-out, cancellation).
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <viro/in_app_browser.hpp>
#include <viro/logger.hpp>
#include <viro/openid_connect.h>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>

#include "core/log_output.hpp"
#include "framework/helper/viro_helper.hpp"
#include "framework/instant.hpp"
#include "framework/request_core_text.hpp"
#include "framework/url_query.hpp"
#include "framework/controller_properties.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/viro_error.hpp"
#include "platform/bundle_info.hpp"
#include "platform/loopback_listener.hpp"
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

// The fragment of `url` read as its query, when `url` is `redirectURI` (up to
// its own query or fragment) with a fragment that holds "state" and "code"
// or "error".
std::optional<ParamMap> fragmentAnswer(std::string_view url, std::string_view redirectURI) {
    const auto hash = url.find('#');
    if (hash == std::string_view::npos || redirectURI.empty() || redirectURI.size() > hash ||
        url.substr(0, redirectURI.size()) != redirectURI)
        return std::nullopt;
    // The redirect URI must end where a query or the fragment begins: "/cb"
    // is no prefix of "/cbx".
    const char next = url[redirectURI.size()];
    if (next != '#' && next != '?' && !(next == '&' && redirectURI.find('?') != std::string_view::npos))
        return std::nullopt;
    const auto base = url.substr(0, hash);
    std::string text(base);
    text += base.find('?') == std::string_view::npos ? '?' : '&';
    text += url.substr(hash + 1);
    ParamMap params = queryItems(text);
    if (!params.count("state") || (!params.count("code") && !params.count("error"))) return std::nullopt;
    return params;
}

// Closing a listener waits for its threads; the caller may be one of them
// (a loopback answer ends its own attempt), so the wait happens on a queue.
void disposeListener(std::unique_ptr<platform::LoopbackListener> listener) {
    if (!listener) return;
    platform::globalQueue().async([l = std::shared_ptr<platform::LoopbackListener>(std::move(listener))]() mutable {
        l.reset();
    });
}

std::chrono::milliseconds loginTimeout() {
    return std::chrono::milliseconds(std::stoll(settings::get(Setting::LoginTimeoutMs)));
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

void Controller::requestLogin() {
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

void Controller::requestAuthorization() {
    std::optional<Error> notStarted;
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    std::string url;
    std::uint64_t id = 0;
    bool superseded = false;
    std::shared_ptr<platform::LoopbackListener::StartAddress> start;
    std::string origin;
    {
        // One attempt at a time: the verifier the request core draws and the
        // state remembered here must come from the same request. clean()
        // takes the same lock, so an attempt is set up either before it (and
        // ended by it) or after it (and finds no registration).
        std::lock_guard attempt(p_->attempt);
        {
            std::lock_guard lock(p_->mutex);
            id = ++p_->attemptId;
            listener = std::move(p_->listener);
            timer = std::move(p_->attemptTimer);
            p_->attemptRedirectURI.reset();
            p_->signInAddress.reset();
            if (p_->waitingForAccessToken.value_or(false)) {
                // The earlier attempt ends here; its delegate and its browser hear why.
                superseded = true;
                p_->waitingForAccessToken = false;
                p_->endedState = p_->oAuthState;
                p_->endedReason = platform::AnswerOutcome::Superseded;
            }
        }
        timer.reset();
        auto& configuration = Configuration();
        auto redirectURI = configuration.redirectURI();
        auto clientID = configuration.clientID();
        auto scope = configuration.scope();
        // The configured URI is kept encoded for a query ("[::1]" as "%5B::1%5D").
        const auto plainRedirect = redirectURI ? percentDecode(*redirectURI) : std::string();
        const auto loopback = platform::parseLoopbackRedirect(plainRedirect);
        if (loopback && loopback->port != 0) {
            // A fixed port is this attempt's now; an ended attempt's listener
            // still on it lets go (its late browsers hear from this one).
            std::unique_ptr<platform::LoopbackListener> lingering;
            std::unique_ptr<platform::OneShotTimer> lingerTimer;
            {
                std::lock_guard lock(p_->mutex);
                lingering = std::move(p_->lingering);
                lingerTimer = std::move(p_->lingerTimer);
                ++p_->lingerId;
            }
            lingerTimer.reset();
            lingering.reset();
        }
        if (listener && (!superseded || (loopback && loopback->port != 0))) {
            // The earlier attempt's listener must let go of a fixed port
            // before this attempt binds it again; a browser of that attempt
            // coming back is then told by the new one.
            listener.reset();
        } else if (listener) {
            lingerListener(std::move(listener));
        }
        if (!redirectURI || !clientID || !scope) {
            Logger::write("No authorization request without a client configuration");
            notStarted = VIROError::loginNotStartedError(std::string(kNoConfiguration));
        } else if (loopback) {
            listener = platform::LoopbackListener::start(
                *loopback, [this, id](const std::string& answer) { return takeLoopbackAnswer(id, answer); },
                platform::hostAppName().value_or(""));
            if (listener) {
                redirectURI = percentEncodeForQuery(listener->redirectURI());
                start = listener->startAddress();
                origin = listener->origin();
            } else {
                Logger::write("The loopback redirect address cannot be listened on");
                notStarted = VIROError::loopbackListenerError();
            }
        } else if (platform::looksLikeLoopbackRedirect(plainRedirect)) {
            logOutput(LogLevel::warning,
                      "Sign-in: the redirect URI names this computer in a form that cannot be listened on; use "
                      "http://127.0.0.1[:port]/path or http://[::1][:port]/path\n");
            notStarted = VIROError::loopbackRedirectRefusedError();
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
            const auto timeout = loginTimeout();
            std::lock_guard lock(p_->mutex);
            p_->waitingForAccessToken = true;
            p_->attemptRedirectURI = redirectURI;
            p_->listener = std::move(listener);
            // The timer's thread only hands the time-out on: ending the
            // attempt destroys the timer, which must not happen on its own
            // thread.
            p_->attemptTimer = std::make_unique<platform::OneShotTimer>(timeout, [this, id] {
                platform::globalQueue().async([this, id] {
                    abandonLogin(id, VIROError::loginTimedOutError(), platform::AnswerOutcome::Expired);
                });
            });
        }
    }
    // Outside the attempt lock: the delegate is the host's code.
    if (superseded) report(VIROError::loginSupersededError());
    if (!notStarted) {
        // The request's state must not show in the arguments of the process
        // that opens the browser, which every user can read: the browser is
        // sent to the listener's one-time address, which redirects.
        ViaStart viaStart;
        if (start) viaStart = [start, origin](const std::string& target) { return start->arm(origin, target); };
        // Outside the attempt lock: the opener may be the host's own code,
        // which may call back into the controller.
        if (handOver(url, viaStart)) return;
        Logger::write("Nothing on this desktop opens the sign-in");
        notStarted = VIROError::noSignInOpenerError();
        std::lock_guard lock(p_->mutex);
        // A newer attempt or clean() has already replaced this one.
        if (p_->attemptId != id || !p_->waitingForAccessToken.value_or(false)) return;
        p_->waitingForAccessToken = false;
        listener = std::move(p_->listener);
        timer = std::move(p_->attemptTimer);
    }
    disposeListener(std::move(listener));
    timer.reset();
    endAttempt(notStarted);
}

void Controller::endAttempt(const std::optional<Error>& error) {
    changeState([](Properties& p) {
        if (p.currentState == VIROState::uninitialized || p.currentState.contains(VIROState::loggedIn)) return false;
        p.currentState = {VIROState::initialized, VIROState::loggedOut};
        return true;
    });
    report(error);
}

bool Controller::handOver(const std::string& url, const ViaStart& viaStart) {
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
        openSignIn(browserURL, viaStart);
        return true;
    }
    // The sign-in app answers through the desktop's scheme handling and
    // cannot reach a listener on this machine's loopback address, so a
    // loopback login always goes to the browser.
    const auto redirect = answerRedirectURI();
    const bool loopback = redirect && platform::parseLoopbackRedirect(percentDecode(*redirect)).has_value();
    if (!loopback && Configuration().isProduction() && opener->canOpen(std::string(kSignInAppScheme))) {
        callLorimo(url);
        return true;
    }
    // The sandbox always signs in on the web; in production the web is the
    // fallback when no sign-in app is installed, rather than a URL nobody takes.
    if (!opener->canOpen(url)) return false;
    callBrowser(url, viaStart);
    return true;
}

void Controller::callBrowser(const std::string& url, const ViaStart& viaStart) {
    std::string name = percentEncodeForQuery(platform::hostAppName().value_or(""));
    Logger::write("Authorization request with URL: " + url);
    openSignIn(url + std::string(kDisplayName) + name + std::string(kIsOrvek), viaStart);
}

void Controller::openSignIn(const std::string& address, const ViaStart& viaStart) {
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(p_->mutex);
        attempt = p_->attemptId;
        p_->signInAddress = address;
    }
    // The address shown to the host (for a user to open by hand) stays the
    // request itself; only what goes into another process's arguments is
    // the one-time start address.
    VIROHelper::openExternalURL(viaStart ? viaStart(address) : address, [this, attempt](bool opened) {
        if (!opened) openerFailed(attempt);
    });
}

void Controller::openerFailed(std::uint64_t attempt) {
    {
        std::lock_guard lock(p_->mutex);
        // A newer attempt, an answer, a cancel or clean() came first.
        if (p_->attemptId != attempt || !p_->waitingForAccessToken.value_or(false)) return;
    }
    Logger::write("The sign-in could not be opened; the login waits for an answer pasted by hand");
    report(VIROError::signInNotOpenedError());
}

std::optional<std::string> Controller::signInAddress() const {
    std::lock_guard lock(p_->mutex);
    if (!p_->waitingForAccessToken.value_or(false)) return std::nullopt;
    return p_->signInAddress;
}

platform::AnswerOutcome Controller::takeLoopbackAnswer(std::uint64_t attempt, const std::string& url) {
    using platform::AnswerOutcome;
    const ParamMap params = getParams(url);
    const auto state = params.find("state");
    if (state == params.end() || !state->second) return AnswerOutcome::NotAnswer;
    {
        std::lock_guard lock(p_->mutex);
        const bool current = p_->attemptId == attempt && p_->waitingForAccessToken.value_or(false);
        if (!current && p_->endedState && state->second == p_->endedState) return p_->endedReason;
        if (p_->attemptId != attempt || state->second != p_->oAuthState) return AnswerOutcome::NotAnswer;
        if (!current) return AnswerOutcome::AlreadyUsed;
    }
    return completeLoopbackAnswer(params);
}

platform::AnswerOutcome Controller::completeLoopbackAnswer(const ParamMap& params) {
    using platform::AnswerOutcome;
    if (!stateCheckPasses(params)) {
        report(VIROError::handleURLError());
        return AnswerOutcome::Expired;
    }
    // Read and cleared in one step: the same answer arriving twice at once
    // is exchanged once.
    if (!takeWaitingFlag()) return AnswerOutcome::AlreadyUsed;
    releaseAttempt();
    p_->logger.withMessage("You have granted access to resource");
    if (params.count("error") > 0) {
        endAttempt(VIROError::pendingAccessTokenError());
        return AnswerOutcome::Refused;
    }
    if (currentState().contains(VIROState::loggedIn)) {
        report(std::nullopt);
        return AnswerOutcome::SignedIn;
    }
    return exchangeCode(params);
}

bool Controller::cancelLogin() {
    return abandonLogin(std::nullopt, VIROError::loginCancelledError(), platform::AnswerOutcome::Cancelled);
}

bool Controller::abandonLogin(std::optional<std::uint64_t> attempt, const Error& error,
                              platform::AnswerOutcome reason) {
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    const bool ended = changeState([&](Properties& p) {
        if (attempt && p.attemptId != *attempt) return false;
        if (!p.waitingForAccessToken.value_or(false)) return false;
        // A later answer finds nobody waiting and is not exchanged.
        p.waitingForAccessToken = false;
        p.endedState = p.oAuthState;
        p.endedReason = reason;
        listener = std::move(p.listener);
        timer = std::move(p.attemptTimer);
        if (!p.currentState.contains(VIROState::loggedIn)) p.currentState = {VIROState::initialized, VIROState::loggedOut};
        return true;
    });
    lingerListener(std::move(listener));
    timer.reset();
    if (ended) report(error);
    return ended;
}

void Controller::lingerListener(std::unique_ptr<platform::LoopbackListener> listener) {
    if (!listener) return;
    listener->startAddress()->disarm();
    std::unique_ptr<platform::LoopbackListener> earlier;
    std::unique_ptr<platform::OneShotTimer> earlierTimer;
    {
        std::lock_guard lock(p_->mutex);
        const auto id = ++p_->lingerId;
        earlier = std::move(p_->lingering);
        earlierTimer = std::move(p_->lingerTimer);
        p_->lingering = std::move(listener);
        p_->lingerTimer = std::make_unique<platform::OneShotTimer>(p_->lateAnswerWindow, [this, id] {
            platform::globalQueue().async([this, id] {
                std::unique_ptr<platform::LoopbackListener> done;
                std::unique_ptr<platform::OneShotTimer> doneTimer;
                {
                    std::lock_guard lock(p_->mutex);
                    if (p_->lingerId != id) return;
                    done = std::move(p_->lingering);
                    doneTimer = std::move(p_->lingerTimer);
                }
                disposeListener(std::move(done));
                // Destroyed here, on a queue, never on the timer's own thread.
            });
        });
    }
    earlierTimer.reset();
    disposeListener(std::move(earlier));
}

void Controller::setLateAnswerWindow(std::chrono::milliseconds window) {
    std::lock_guard lock(p_->mutex);
    p_->lateAnswerWindow = window;
}

void Controller::releaseAttempt() {
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    {
        std::lock_guard lock(p_->mutex);
        listener = std::move(p_->listener);
        timer = std::move(p_->attemptTimer);
    }
    // This may run on the listener's own thread (a loopback answer).
    disposeListener(std::move(listener));
}

void Controller::dropWaitingAttempt() {
    std::unique_ptr<platform::LoopbackListener> listener;
    std::unique_ptr<platform::OneShotTimer> timer;
    {
        std::lock_guard lock(p_->mutex);
        p_->waitingForAccessToken = false;
        p_->oAuthState.reset();
        p_->oAuthStateTimestamp.reset();
        listener = std::move(p_->listener);
        timer = std::move(p_->attemptTimer);
    }
    disposeListener(std::move(listener));
}

std::optional<std::string> Controller::answerRedirectURI() const {
    std::lock_guard lock(p_->mutex);
    if (p_->attemptRedirectURI) return p_->attemptRedirectURI;
    return Configuration().redirectURI();
}

void Controller::saveStateTemporary(const std::string& from) {
    ParamMap params = getParams(from);
    auto state = params.find("state");
    std::lock_guard lock(p_->mutex);
    p_->oAuthState = state == params.end() ? std::nullopt : state->second;
    p_->oAuthStateTimestamp = Clock::now();
    p_->stateMaxAge = loginTimeout();
}

void Controller::callLorimo(const std::string& urlString) {
    std::string name = percentEncodeForQuery(platform::hostAppName().value_or(""));
    std::string url = urlString;
    if (Configuration().isProduction())
        replaceAll(url, "https://" + settings::get(Setting::LoginHost) + "/openid/", kSignInAppScheme);
    std::string final = url + std::string(kDisplayName) + name + std::string(kIsOrvek);
    Logger::write("Authorization request with URL: " + url);
    openSignIn(final);
}

void Controller::callSafariViewController(const std::string& urlString) {
    {
        std::string url = urlString;
        replaceAll(url, "https://" + settings::get(Setting::LoginHost) + "/",
                   "https://" + settings::get(Setting::BrowserLoginHost) + "/");
        std::lock_guard lock(p_->mutex);
        p_->signInAddress = url;
    }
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

std::shared_ptr<ViewController> Controller::getTopViewController() const {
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

ParamMap Controller::getParams(std::string_view url) const {
    // An answer under the redirect URI whose fragment carries the state with
    // a code or an error is read whatever the order of its parameters: some
    // providers put the state first. Every other URL keeps the rule below.
    if (auto redirect = answerRedirectURI()) {
        if (auto answer = fragmentAnswer(url, *redirect)) return *answer;
    }
    std::string text(url);
    replaceAll(text, "#code", "?code");
    replaceAll(text, "#error", "?error");
    return queryItems(text);
}

}  // namespace viro
