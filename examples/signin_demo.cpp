// A host app signing its user in with VIRO, against the local development
// provider (an OpenID Connect provider on 127.0.0.1 with a certificate from a
// CA made at start) and a stand-in for the provider's sign-in app.
//
//   viro_signin_demo            sign in, restart and show the login restored,
//                               call an API with the bearer session, let the
//                               access token expire and renew it, log out
//   viro_signin_demo --browser  the same, signing in through the desktop's
//                               web browser and a loopback redirect
//                               (http://127.0.0.1/cb) instead of the stand-in
//
// With the stand-in, the redirect travels as on a desktop with a custom URL
// scheme: the desktop starts a new process of the app with the URL
// ("viro_signin_demo --hand-back URL", the .desktop file's Exec line), which
// hands it to the running instance over viro::hand_back and exits.
//
// Every step is printed; tokens, the authorization code and the client secret
// never are. The login is kept in an encrypted file store in a private
// temporary folder, so the restarted process finds it there.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <viro/hand_back.hpp>
#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "platform/reachability.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"

extern char** environ;

namespace {

using namespace viro;
namespace fs = std::filesystem;

constexpr const char* kScope = "openid offline_access";
constexpr const char* kRestoreFlag = "--restored";
constexpr const char* kHandBackFlag = "--hand-back";
constexpr const char* kBrowserFlag = "--browser";
constexpr const char* kAppId = "org.orvek.virodemo";

// "abcdef...uvwxyz (128 characters)": enough to recognise, not to reuse.
std::string shortened(const std::string& text) {
    if (text.size() <= 16) return text;
    return text.substr(0, 6) + "..." + text.substr(text.size() - 6) + " (" + std::to_string(text.size()) +
           " characters)";
}

// The URL with the values of the named parameters hidden.
std::string masked(std::string url, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        for (char sep : {'?', '&', '#'}) {
            auto at = url.find(std::string(1, sep) + name + "=");
            if (at == std::string::npos) continue;
            auto begin = at + std::strlen(name) + 2;
            auto end = url.find_first_of("&#", begin);
            url.replace(begin, end == std::string::npos ? std::string::npos : end - begin, "<hidden>");
        }
    }
    return url;
}

std::string shortenState(std::string url) {
    auto state = test::queryValue(url, "state");
    if (state.empty()) return url;
    auto at = url.find(state);
    return url.replace(at, state.size(), shortened(state));
}

class Delegate : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState newState, const std::optional<Error>& withError) override {
        std::lock_guard lock(mutex_);
        std::cout << "   " << who_ << "delegate: viroAuthStateChanged(newState: " << to_string(newState)
                  << ", withError: " << (withError ? withError->description() : "none") << ")\n";
        state_ = newState;
        done_.notify_all();
    }
    std::optional<VIROState> wait() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(30), [&] { return state_.has_value(); });
        return state_;
    }

    // Names the instance in what it prints, once there are two.
    void setWho(std::string who) {
        std::lock_guard lock(mutex_);
        who_ = std::move(who);
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<VIROState> state_;
    std::string who_;
};

// The desktop as the demo shows it: each URL the library opens goes to the
// sign-in app stand-in, whose redirect comes back to the app's URL callback.
class DemoDesktop : public URLHandler {
public:
    DemoDesktop(test::SignInAppStandIn& app, std::string self) : app_(app), self_(std::move(self)) {}

    void open(const std::string& url) override {
        std::cout << "\n3. The library hands the request to the sign-in app (on the main queue):\n   "
                  << shortenState(url) << "\n";
        std::cout << "\n4. The sign-in app stand-in turns it back into the HTTPS request and signs in the test user:\n   "
                  << shortenState(app_.authorizationRequest(url)) << "\n";
        std::string redirect;
        try {
            redirect = app_.signIn(url);
        } catch (const std::exception& e) {
            std::cout << "   the sign-in failed: " << e.what() << "\n";
            std::exit(1);
        }
        std::cout << "\n5. The provider redirects back to the app (code and ID token hidden here):\n   "
                  << shortenState(masked(redirect, {"code", "id_token"})) << "\n";
        std::cout << "\n6. The desktop starts a new process of the app with that URL (" << kHandBackFlag
                  << " URL);\n   it hands the URL to this running instance over a Unix socket and exits.\n";
        std::vector<char*> argv = {const_cast<char*>(self_.c_str()), const_cast<char*>(kHandBackFlag),
                                   const_cast<char*>(redirect.c_str()), nullptr};
        pid_t pid;
        int status = 1;
        if (::posix_spawn(&pid, self_.c_str(), nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
        std::cout << "   the new process " << (status == 0 ? "handed the URL over" : "could not hand it over") << "\n";
    }
    bool canOpen(const std::string&) override { return true; }

private:
    test::SignInAppStandIn& app_;
    std::string self_;
};

void useFileStore(const fs::path& dir) {
    settings::set(Setting::SecureStore, "file");
    settings::set(Setting::FileStoreDir, (dir / "store").string());
    settings::set(Setting::FileStoreKeyFile, (dir / "store.key").string());
}

// UTC, to the second, as ISO 8601.
std::string iso8601(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// An error in one line: its failure reason (the domain often repeats it),
// code and reporting place.
std::string shortly(const Error& e) {
    return e.localizedFailureReason() + " (code " + std::to_string(e.code()) + ", " +
           e.underlyingErrorKey().value_or("null") + ")";
}

// What the host can see of the login; no token is printed.
void describeToken() {
    const LoginInfo login = VIRO().loginInfo();
    if (!login.accessTokenExpiry) {
        std::cout << "   no token\n";
        return;
    }
    std::cout << "   access token expires " << iso8601(*login.accessTokenExpiry) << ", scope \""
              << login.scope.value_or("(not known)") << "\"\n";
    if (login.idToken) {
        std::cout << "   ID token (issuer, audience and expiry checked): sub \"" << login.idToken->sub
                  << "\", issued " << iso8601(login.idToken->iat) << ", expires " << iso8601(login.idToken->exp)
                  << "\n";
    }
}

std::string apiUrl(const std::string& path) { return "https://" + settings::get(Setting::ApiHost) + path; }

// One GET with the session; prints the status line and the body.
void callApi(const URLSession& session, const std::string& path) {
    auto result = session.data(URLRequest(apiUrl(path)));
    if (result.error) {
        std::cout << "   GET " << path << " failed: " << result.error->description() << "\n";
        return;
    }
    std::cout << "   GET " << path << " -> " << result.response->statusCode << " " << result.data.value_or("") << "\n";
}

int restored(const test::ProviderOptions& options) {
    std::cout << "\n9. Restarted (a new process, pid " << ::getpid()
              << "): initialize again; the first instance stays up and follows this one's changes\n";
    VIRO().setAuthDelegate(std::make_shared<Delegate>());
    VIROState state = VIRO().initialize(options.clientId, options.clientSecret, kScope, options.redirectUri, false);
    std::cout << "   initialize(...) returned " << to_string(state) << "\n";
    describeToken();
    const bool ok = state.contains(VIROState::loggedIn) && VIRO().loginInfo().accessTokenExpiry.has_value();
    std::cout << (ok ? "   The login was restored from the secure store.\n" : "   The login was NOT restored.\n");
    if (!ok) return 1;

    std::cout << "\n10. createSession(): every request carries \"Authorization: Bearer <access token>\"\n";
    try {
        callApi(VIRO().createSession(), "/test/protected");
    } catch (const Error& e) {
        std::cout << "   createSession() threw " << shortly(e) << "\n";
        return 1;
    }

    const auto expiry = *VIRO().loginInfo().accessTokenExpiry;
    // A session refreshes an access token that expired more than 5 s ago.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(expiry - std::chrono::system_clock::now() +
                                                                            std::chrono::milliseconds(5500));
    std::cout << "\n11. Waiting " << (wait.count() + 999) / 1000
              << " s until the access token has expired (plus the 5 s grace) ...\n";
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    std::cout << "   createSession() now refreshes the tokens at the token endpoint first\n";
    try {
        auto session = VIRO().createSession();
        std::cout << "   access token renewed: " << (VIRO().loginInfo().accessTokenExpiry != expiry ? "yes" : "no") << "\n";
        describeToken();
        callApi(session, "/test/protected");
    } catch (const Error& e) {
        std::cout << "   createSession() threw " << shortly(e) << "\n";
        return 1;
    }

    std::cout << "\n12. requestLogout(): revokes the access token, then the refresh token\n";
    platform::overrideReachability(true);  // loopback counts as online, whatever the routes say
    VIRO().requestLogout();
    std::cout << "   getState() returns " << to_string(VIRO().getState()) << "\n";
    // The provider's record of revocations (kinds only).
    auto record = VIRO().session().data(URLRequest(apiUrl("/test/revocations")));
    std::string kinds;
    const std::string body = record.data.value_or("");
    for (auto at = body.find("\"kind\":\""); at != std::string::npos; at = body.find("\"kind\":\"", at + 1)) {
        const auto begin = at + 8;
        kinds += (kinds.empty() ? "" : ", ") + body.substr(begin, body.find('"', begin) - begin);
    }
    std::cout << "   the provider revoked: " << (kinds.empty() ? "nothing" : kinds) << "\n";
    try {
        VIRO().createSession();
        std::cout << "   createSession() still made a session\n";
        return 1;
    } catch (const Error& e) {
        std::cout << "   createSession() now throws: " << shortly(e) << "\n";
    }
    return 0;
}

int restartSelf(const char* self) {
    std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>(kRestoreFlag), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::cout.setf(std::ios::unitbuf);
    test::ProviderOptions options;
    options.clientId = "viro-demo-client";
    // Short enough that the demo can wait for the access token to expire.
    options.accessTokenLifetime = std::chrono::seconds(4);
    const bool isRestart = argc > 1 && std::string(argv[1]) == kRestoreFlag;
    if (argc == 3 && std::string(argv[1]) == kHandBackFlag) return hand_back::forward(kAppId, argv[2]) ? 0 : 1;
    const bool viaBrowser = argc > 1 && std::string(argv[1]) == kBrowserFlag;
    if (viaBrowser) options.redirectUri = "http://127.0.0.1/cb";
    // The hand-back socket lives in the session's runtime folder; a bare
    // terminal or container may have none, so the demo makes a private one.
    char runtime[] = "/tmp/viro-demo-runtime-XXXXXX";
    if (!std::getenv("XDG_RUNTIME_DIR") && ::mkdtemp(runtime)) ::setenv("XDG_RUNTIME_DIR", runtime, 1);

    if (isRestart) {
        // The parent's settings come through the environment.
        return restored(options);
    }

    char pattern[] = "/tmp/viro-demo-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;

    std::cout << "VIRO sign-in demo, library " << VIRO().versionString().value_or("?") << "\n\n";
    std::cout << "1. Starting the local development provider (oidc-provider on 127.0.0.1, HTTPS, test CA) ...\n";
    test::LocalProvider provider(options);
    try {
        provider.start();
    } catch (const std::exception& e) {
        std::cerr << "   cannot start the provider: " << e.what() << "\n";
        return 1;
    }
    provider.applyToSettings();
    settings::set(Setting::AppDisplayName, "VIRO Demo");
    settings::set(Setting::ApplicationId, kAppId);
    useFileStore(dir);
    std::cout << "   provider at " << provider.issuer() << ": login host, API host and sandbox API host\n";

    test::SignInAppStandIn app(provider);
    std::optional<hand_back::Receiver> receiver;
    if (viaBrowser) {
        // The desktop's own URL handling: xdg-open and the default browser.
        url_handling::setHandler(nullptr);
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("BROWSER")) {
            // No screen: the system Chromium, headless, signs the test user in
            // as the person at a desktop would.
            ::setenv("BROWSER", VIRO_BROWSER_DRIVER, 1);
            ::setenv("VIRO_BROWSER_CA", provider.caFile().c_str(), 1);
            ::setenv("VIRO_BROWSER_SIGN_IN_HOST", provider.issuer().c_str(), 1);
            ::setenv("VIRO_BROWSER_USER", options.user.c_str(), 1);
            ::setenv("VIRO_BROWSER_PASSWORD", options.password.c_str(), 1);
            std::cout << "   no display: the browser is the system Chromium, headless, typing the test user in\n";
        } else {
            std::cout << "   sign in as \"" << options.user
                      << "\" with the local test password (tests/provider/local_provider.hpp)\n";
        }
        std::cout << "   signing in through the web browser; the library listens at " << options.redirectUri
                  << " (port picked at sign-in)\n";
    } else {
        url_handling::setHandler(std::make_shared<DemoDesktop>(app, argv[0]));
        receiver.emplace(kAppId, [](const std::string& url) {
            std::cout << "\n7. The running instance got the URL and passes it to handleURL(url:): state checked, "
                         "code exchanged\n";
            const bool taken = VIRO().handleURL(url);
            std::cout << "   handleURL returned " << (taken ? "true" : "false") << "\n";
        });
    }
    auto delegate = std::make_shared<Delegate>();
    VIRO().setAuthDelegate(delegate);

    std::cout << "\n2. initialize(client_id: \"" << options.clientId << "\", client_secret: <hidden>, scope: \"" << kScope
              << "\", redirect_URI: \"" << options.redirectUri << "\", use_Sandbox: false)\n";
    VIROState state = VIRO().initialize(options.clientId, options.clientSecret, kScope, options.redirectUri, false);
    std::cout << "   returned " << to_string(state) << "\n";
    std::cout << "   sign-in app available: " << (VIRO().isLorimoAvailable() ? "yes" : "no") << "\n";

    std::cout << "\n   requestLogin(): builds the authorization request (PKCE S256, state, nonce) on a background queue\n";
    VIRO().requestLogin();
    auto final = delegate->wait();
    if (!final) {
        std::cerr << "   no answer within 30 seconds\n";
        return 1;
    }

    std::cout << "\n8. getState() returns " << to_string(VIRO().getState()) << "\n";
    describeToken();
    if (!VIRO().getState().contains(VIROState::loggedIn)) return 1;

    if (dynamic_cast<MemoryStore*>(secure_store::backend().get())) {
        std::cout << "\n9. This build keeps the secure store in memory only, so a restart cannot find the login.\n";
        fs::remove_all(dir);
        return 0;
    }
    // The child reads the same settings and the same file store.
    for (auto key : {Setting::SecureStore, Setting::FileStoreDir, Setting::FileStoreKeyFile, Setting::LoginHost,
                     Setting::ApiHost, Setting::SandboxApiHost, Setting::CaBundle, Setting::ApplicationId})
        ::setenv(std::string(settings::name(key)).c_str(), settings::get(key).c_str(), 1);
    // This instance stays up while the new one runs, as an app's first
    // window would: it learns of the new one's changes to the shared login
    // and says so.
    delegate->setWho("(the first instance's) ");
    int rc = restartSelf(argv[0]);
    fs::remove_all(dir);
    std::cout << (rc == 0 ? "\nDone.\n" : "\nThe restarted app did not get through.\n");
    return rc;
}
