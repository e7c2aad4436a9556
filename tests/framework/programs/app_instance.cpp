// One instance of an app, driven by a test over a pipe: a tray app and its
// command-line tool are two of these on one stored login.
//
//   app_instance PORT CA_FILE
//
// The store and its folders come from the environment (VIRO_SECURE_STORE,
// VIRO_FILE_STORE_DIR, ...); the provider runs in the test on PORT. Each line
// on standard input is a command; each gets one line on standard output:
//
//   init | active | login | logout | session | expire | thaw | refresh | state
//
// answered "<what happened> <state> <token> <reported state> <reports>":
// the controller's state (raw value), a short digest of its access token or
// "-", the state the delegate heard last (or "-") and how many reports it got.
// "active" runs the became-active check to its end on the calling thread.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/controller.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/instant.hpp"
#include "framework/recording_delegate.hpp"
#include "framework/token.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"

namespace {

using namespace viro;

std::string tokenDigest() {
    const auto token = Controller::shared().token();
    if (!token || !token->accessToken()) return "-";
    return test::sha256Hex(*token->accessToken()).substr(0, 12);
}

std::string describe(test::RecordingDelegate& delegate) {
    // A change taken over from another instance by the notice thread is told
    // to the delegate there, after the state has changed and the login lock
    // is released: a check here may meet the state before the call. Give that
    // call a bounded moment, so that the line shows what the delegate heard
    // once the change has settled; a call that never comes still shows.
    auto calls = delegate.calls();
    const auto state = Controller::shared().currentState().rawValue();
    for (int i = 0; i < 20 && !calls.empty() && calls.back().state.rawValue() != state &&
                    state != VIROState(VIROState::initialized).rawValue();
         ++i) {
        calls = delegate.waitFor(calls.size() + 1, std::chrono::milliseconds(100));
    }
    std::string line = std::to_string(Controller::shared().currentState().rawValue()) + " " + tokenDigest() + " ";
    line += calls.empty() ? std::string("-") : std::to_string(calls.back().state.rawValue());
    return line + " " + std::to_string(calls.size());
}

// Waits (bounded) for a report saying `wanted` after `before` reports.
bool reported(test::RecordingDelegate& delegate, std::size_t before, VIROState::RawValue wanted) {
    for (int i = 0; i < 300; ++i) {
        const auto calls = delegate.waitFor(before + 1, std::chrono::milliseconds(100));
        for (std::size_t k = before; k < calls.size(); ++k)
            if (calls[k].state.rawValue() == wanted) return true;
    }
    return false;
}

std::string protectedStatus(const test::LocalProvider& provider) {
    try {
        const auto session = VIRO().createSession();
        const auto result = session.data(URLRequest(provider.issuer() + "/test/protected"));
        if (!result.response) return "transport";
        return std::to_string(result.response->statusCode);
    } catch (const Error&) {
        return "throws";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    test::LocalProvider provider;
    provider.attach(std::atoi(argv[1]), argv[2]);
    provider.applyToSettings();
    settings::set(Setting::AppDisplayName, "Viro Test App");
    test::SignInAppStandIn app(provider);
    auto handler = std::make_shared<test::StandInURLHandler>(
        app, [](const std::string& redirect) { VIRO().handleURL(redirect); });
    url_handling::setHandler(handler);
    auto delegate = std::make_shared<test::RecordingDelegate>();
    VIRO().setAuthDelegate(delegate);
    const VIROState loggedIn{VIROState::initialized, VIROState::loggedIn};
    const VIROState loggedOut{VIROState::initialized, VIROState::loggedOut};

    std::string command;
    while (std::getline(std::cin, command)) {
        std::string what = "ok";
        const auto before = delegate->calls().size();
        if (command == "init") {
            const auto& o = provider.options();
            VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false);
        } else if (command == "active") {
            TokenHandler::shared().runStartupCheck();
        } else if (command == "login") {
            VIRO().requestLogin();
            if (!reported(*delegate, before, loggedIn.rawValue())) what = "no-login";
        } else if (command == "logout") {
            VIRO().requestLogout();
            if (!reported(*delegate, before, loggedOut.rawValue())) what = "no-logout";
        } else if (command == "session") {
            what = protectedStatus(provider);
        } else if (command == "expire") {
            const auto token = Controller::shared().token();
            if (token && token->accessTokenExpirationDate()) {
                Clock::freeze(*token->accessTokenExpirationDate() + Seconds(10));
            } else {
                what = "no-token";
            }
        } else if (command == "thaw") {
            Clock::thaw();
        } else if (command == "refresh") {
            try {
                Controller::shared().refreshAccessToken();
            } catch (const Error&) {
                what = "failed";
            }
        } else if (command != "state") {
            what = "unknown";
        }
        std::cout << what << ' ' << describe(*delegate) << std::endl;
    }
    VIRO().setAuthDelegate(nullptr);
    url_handling::setHandler(nullptr);
    return 0;
}
