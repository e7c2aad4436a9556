// Signing in on a desktop without the sign-in app, end to end: the library
// opens the HTTPS sign-in page through xdg-open, which starts the desktop's
// browser (here the system Chromium, driven headless by open-in-chromium.mjs
// and named in $BROWSER as a desktop without its own handler would have it).
// The browser loads the local provider's real pages, the user signs in, and
// the provider's redirect reaches the library's loopback listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <viro/log_sink.hpp>
#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/instant.hpp"
#include "platform/posix_file.hpp"
#include "framework/recording_delegate.hpp"
#include "platform/queue.hpp"
#include "provider/local_provider.hpp"
#include "framework/controller.hpp"

namespace viro::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};
const VIROState kLoggedOut{VIROState::initialized, VIROState::loggedOut};
constexpr const char* kRedirect = "http://127.0.0.1/cb";
constexpr const char* kRedirectIPv6 = "http://[::1]/cb";
// Shown on the pages; its characters must arrive as text, not markup.
constexpr const char* kAppName = "Tavrel <Notes> & Co";

class BrowserSignInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ProviderOptions options;
        // Both loopback addresses are registered; each case picks one.
        options.redirectUri = std::string(kRedirect) + "," + kRedirectIPv6;
        provider_ = new LocalProvider(options);
        provider_->start();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }

    void SetUp() override {
        char pattern[] = "/tmp/viro-browser-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "config");
        fs::create_directories(home_ / "data");
        report_ = home_ / "report.jsonl";
        go_ = home_ / "go";
        // A desktop of its own: no display, nothing registered, the browser
        // named in $BROWSER, which is where xdg-open then sends web URLs.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(name);
        setEnv("XDG_CONFIG_HOME", home_ / "config");
        setEnv("XDG_DATA_HOME", home_ / "data");
        setEnv("XDG_DATA_DIRS", home_ / "data");
        setEnv("BROWSER", VIRO_BROWSER_DRIVER);
        setEnv("VIRO_CHROMIUM", VIRO_CHROMIUM_PATH);
        setEnv("VIRO_BROWSER_CA", provider_->caFile());
        ::setenv("VIRO_BROWSER_SIGN_IN_HOST", provider_->issuer().c_str(), 1);
        setEnv("VIRO_BROWSER_REPORT", report_);
        setEnv("VIRO_BROWSER_GO", go_);
        setEnv("VIRO_BROWSER_USER", provider_->options().user);
        setEnv("VIRO_BROWSER_PASSWORD", provider_->options().password);
        setEnv("VIRO_BROWSER_DEADLINE_MS", "25000");
        ::unsetenv("VIRO_BROWSER_ACTION");
        ::unsetenv("VIRO_BROWSER_RELOAD");

        provider_->applyToSettings();
        secure_store::setBackend(std::make_shared<MemoryStore>());
        url_handling::setHandler(nullptr);
        settings::set(Setting::AppDisplayName, kAppName);
        delegate_ = std::make_shared<RecordingDelegate>();
        VIRO().setAuthDelegate(delegate_);
        ASSERT_EQ(initialize(kRedirect), VIROState({VIROState::initialized}));
        tokenRequestsBefore_ = provider_->tokenRequests().size();
    }

    static VIROState initialize(const std::string& redirect) {
        const auto& o = provider_->options();
        return VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", redirect, false);
    }

    // Starts a login whose browser shows the sign-in page and waits for go().
    void startWaitingLogin() {
        fs::remove(report_);
        fs::remove(go_);
        delegate_->clear();
        setEnv("VIRO_BROWSER_ACTION", "wait");
        VIRO().requestLogin();
        ASSERT_TRUE(waitForStep("sign-in-page").is_object()) << trail();
    }
    void go() const { std::ofstream(go_).put('\n'); }

    // The listener's port, from the start address the browser was opened at.
    int listenerPort() const {
        const std::string url = waitForStep("opened").value("url", "");
        const auto colon = url.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
    }

    void TearDown() override {
        // The browser ends by itself at its deadline at the latest; wait for
        // it so that no browser outlives its case.
        waitForStep("done|failed|deadline", std::chrono::seconds(30));
        VIRO().cancelLogin();
        VIRO().setAuthDelegate(nullptr);
        platform::mainQueue().sync([] {});
        LocalProvider::resetSettings();
        settings::reset(Setting::LoginTimeoutMs);
        settings::reset(Setting::AppDisplayName);
        Clock::thaw();
        viro::Controller::shared().setLateAnswerWindow(std::chrono::minutes(2));
        provider_->setTokenFault(LocalProvider::TokenFault::None, 0);
        for (const char* name : {"BROWSER", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) ::unsetenv(name);
        fs::remove_all(home_);
    }

    static void setEnv(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

    std::vector<Json> steps() const {
        std::vector<Json> all;
        std::ifstream in(report_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) all.push_back(Json::parse(line, nullptr, false));
        return all;
    }

    // The first reported step whose name is one of `names` ("a|b"), waiting
    // (bounded) for it.
    Json waitForStep(const std::string& names, std::chrono::seconds bound = std::chrono::seconds(25)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& step : steps()) {
                if (!step.is_object() || !step.contains("step")) continue;
                const std::string name = step["step"];
                if (("|" + names + "|").find("|" + name + "|") != std::string::npos) return step;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Json();
    }

    std::size_t countSteps(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& step : steps())
            if (step.is_object() && step.value("step", "") == name) ++n;
        return n;
    }

    std::string trail() const {
        std::string all;
        for (const auto& s : steps()) all += s.dump() + "\n";
        return all;
    }

    std::size_t newTokenRequests() const { return provider_->tokenRequests().size() - tokenRequestsBefore_; }

    static inline LocalProvider* provider_ = nullptr;
    std::shared_ptr<RecordingDelegate> delegate_;
    fs::path home_;
    fs::path report_;
    fs::path go_;
    std::size_t tokenRequestsBefore_ = 0;
};

// No sign-in app is installed, so the HTTPS sign-in page opens in the browser;
// the answer comes back through the loopback listener, which the browser
// shows as the closing page, and which is gone for a reload of that page.
TEST_F(BrowserSignInTest, SignsInThroughTheDefaultBrowserAndTheLoopbackRedirect) {
    ASSERT_FALSE(VIRO().isLorimoAvailable());
    setEnv("VIRO_BROWSER_RELOAD", "1");
    VIRO().requestLogin();

    const auto calls = delegate_->waitFor(1, std::chrono::seconds(40));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn) << (calls[0].error ? calls[0].error->localizedFailureReason() : "");
    EXPECT_FALSE(calls[0].error);
    EXPECT_TRUE(KeychainAccess::shared().getDataFromKeychain("viroToken")) << "the token is stored";

    // The browser is started with the listener's one-time start address,
    // which redirects to the HTTPS request: neither the state nor the code
    // challenge shows in any process's arguments.
    const auto opened = waitForStep("opened");
    EXPECT_EQ(opened.value("url", "").rfind("http://127.0.0.1:", 0), 0u) << trail();
    EXPECT_NE(opened.value("url", "").find("/start-"), std::string::npos) << trail();
    EXPECT_FALSE(opened.value("argumentsCarrySecrets", true)) << trail();
    EXPECT_EQ(waitForStep("sign-in-page").value("url", "").rfind(provider_->issuer() + "/", 0), 0u) << trail();
    const auto answered = waitForStep("answered");
    ASSERT_TRUE(answered.is_object()) << trail();
    EXPECT_TRUE(answered.value("closed", false)) << trail();
    EXPECT_NE(answered.value("text", "").find("Signed in to " + std::string(kAppName)), std::string::npos) << trail();
    EXPECT_NE(answered.value("text", "").find("You can close this window."), std::string::npos);
    EXPECT_EQ(answered.value("url", "").rfind("http://127.0.0.1:", 0), 0u);

    const auto reloaded = waitForStep("reloaded");
    EXPECT_NE(reloaded.value("outcome", "").find("ERR_CONNECTION_REFUSED"), std::string::npos) << trail();
    EXPECT_EQ(newTokenRequests(), 1u) << "the answer is exchanged once";
    EXPECT_EQ(delegate_->calls().size(), 1u);
}

// The user gives up (cancel) or takes too long (time-out) while the browser
// shows the sign-in page; signing in there afterwards reaches nobody, and the
// browser is told why while the listener is still up; after that window the
// listener is closed.
TEST_F(BrowserSignInTest, ALoginGivenUpWhileTheBrowserWaitsRefusesItsAnswer) {
    struct Case {
        const char* name;
        bool cancel;
        const char* errorKey;
        bool windowOver;  // the late-answer window has passed
        const char* page;
    };
    const Case cases[] = {{"cancelled", true, "E4B17C2A9F30", false, "Sign-in cancelled"},
                          {"timed out", false, "5A9E03D7C6B1", false, "Sign-in expired"},
                          {"cancelled, window over", true, "E4B17C2A9F30", true, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viro::Controller::shared().setLateAnswerWindow(c.windowOver ? std::chrono::milliseconds(200)
                                                                    : std::chrono::milliseconds(120000));
        // Long enough for a loaded machine to show the sign-in page first:
        // a real browser has taken about 4 s to get there.
        if (!c.cancel) settings::set(Setting::LoginTimeoutMs, "10000");
        startWaitingLogin();
        if (c.cancel) {
            EXPECT_TRUE(VIRO().cancelLogin());
        }
        const auto calls = delegate_->waitFor(1, std::chrono::seconds(20));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedOut);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), c.errorKey);
        EXPECT_FALSE(VIRO().cancelLogin()) << "nothing waits any more";
        if (c.windowOver) std::this_thread::sleep_for(std::chrono::seconds(1));

        go();
        const auto answered = waitForStep("answered|failed");
        ASSERT_TRUE(answered.is_object()) << trail();
        EXPECT_FALSE(answered.value("closed", true)) << trail();
        if (c.page) {
            EXPECT_NE(answered.value("text", "").find(c.page), std::string::npos) << trail();
            EXPECT_NE(answered.value("text", "").find(kAppName), std::string::npos) << trail();
        } else {
            EXPECT_TRUE(answered.value("unreachable", false)) << "the listener is closed: " << trail();
        }
        EXPECT_TRUE(waitForStep("done|failed|deadline", std::chrono::seconds(30)).is_object());
        EXPECT_EQ(newTokenRequests(), 0u);
        EXPECT_EQ(delegate_->calls().size(), 1u);
        EXPECT_EQ(viro::Controller::shared().currentState(), kLoggedOut);
        settings::reset(Setting::LoginTimeoutMs);
    }
}

// What the browser is told when the answer arrives but the sign-in does not
// complete, and that the app learns the same.
TEST_F(BrowserSignInTest, ThePageTellsWhyASignInDidNotComplete) {
    struct Case {
        const char* name;
        const char* page;
        const char* errorKey;
    };
    const Case cases[] = {
        {"the provider refuses the code", "was refused by the provider", nullptr},
        {"the state is older than the attempt's time-out", "Sign-in expired", "6F6E0CB51F0B"},
        {"a newer attempt started", "Another sign-in started", "6B2F9D14A8E3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        if (name.find("newer") != std::string::npos) {
            startWaitingLogin();
            // The second attempt's browser shows its own sign-in page.
            VIRO().requestLogin();
            const auto calls = delegate_->waitFor(1, std::chrono::seconds(20));
            ASSERT_EQ(calls.size(), 1u);
            ASSERT_TRUE(calls[0].error);
            EXPECT_EQ(calls[0].error->underlyingErrorKey(), c.errorKey) << "the replaced attempt is reported";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
            while (countSteps("sign-in-page") < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(countSteps("sign-in-page"), 2u) << trail();
        } else {
            if (name.find("older") != std::string::npos) {
                settings::set(Setting::LoginTimeoutMs, "60000");
                Clock::freeze(Clock::now());
            }
            startWaitingLogin();
            if (name.find("older") != std::string::npos) Clock::freeze(Clock::now() + std::chrono::seconds(61));
            if (name.find("refuses") != std::string::npos)
                provider_->setTokenFault(LocalProvider::TokenFault::Error, 1, "invalid_grant");
        }
        go();
        Json answered;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !answered.is_object()) {
            for (const auto& step : steps())
                if (step.value("step", "") == "answered" && step.value("text", "").find(c.page) != std::string::npos)
                    answered = step;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(answered.is_object()) << trail();
        EXPECT_FALSE(answered.value("closed", true)) << trail();
        EXPECT_NE(answered.value("text", "").find(kAppName), std::string::npos) << trail();
        if (name.find("refuses") != std::string::npos) {
            const auto calls = delegate_->waitFor(1);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].state, kLoggedOut);
            ASSERT_TRUE(calls[0].error);
            EXPECT_EQ(calls[0].error->domain(), "Request token");
        } else if (name.find("older") != std::string::npos) {
            const auto calls = delegate_->waitFor(1);
            ASSERT_EQ(calls.size(), 1u);
            ASSERT_TRUE(calls[0].error);
            EXPECT_EQ(calls[0].error->underlyingErrorKey(), c.errorKey);
            EXPECT_TRUE(VIRO().cancelLogin()) << "the attempt itself still waits until its time-out";
        } else {
            const auto calls = delegate_->waitFor(2, std::chrono::seconds(30));
            ASSERT_EQ(calls.size(), 2u) << trail();
            EXPECT_EQ(calls[1].state, kLoggedIn) << "the newer attempt signs in";
        }
        // Every browser of the case is done before the next case.
        const auto deadline2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (countSteps("done") + countSteps("failed") < countSteps("opened") &&
               std::chrono::steady_clock::now() < deadline2)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Clock::thaw();
        settings::reset(Setting::LoginTimeoutMs);
        provider_->setTokenFault(LocalProvider::TokenFault::None, 0);
    }
}

// A user slower than the old two-minute state limit still signs in, and the
// page says so: the state counts as long as the attempt waits (here the
// default 10 minutes, the clock moved on 121 seconds).
TEST_F(BrowserSignInTest, ASlowSignInWithinTheTimeOutCompletes) {
    Clock::freeze(Clock::now());
    startWaitingLogin();
    Clock::freeze(Clock::now() + std::chrono::seconds(121));
    go();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(30));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_FALSE(calls[0].error);
    const auto answered = waitForStep("answered");
    EXPECT_TRUE(answered.value("closed", false)) << trail();
    EXPECT_NE(answered.value("text", "").find("Signed in to"), std::string::npos) << trail();
}

// A short real time-out and an answer that arrives seconds into it.
TEST_F(BrowserSignInTest, AnAnswerSecondsIntoAShortTimeOutCompletes) {
    // Far shorter than the default, yet with room for a real browser on a
    // loaded machine: it once took 7.7 s from here to its answer.
    settings::set(Setting::LoginTimeoutMs, "20000");
    startWaitingLogin();
    // The answer comes seconds into the attempt, not at once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    go();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(30));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_TRUE(waitForStep("answered").value("closed", false)) << trail();
}

// Idle connections to the listener (from any process of the machine) do not
// hold up the browser's answer.
TEST_F(BrowserSignInTest, IdleConnectionsDoNotDelayTheAnswer) {
    startWaitingLogin();
    ASSERT_EQ(waitForStep("opened").value("url", "").rfind("http://127.0.0.1:", 0), 0u) << trail();
    const int port = listenerPort();
    ASSERT_GT(port, 0) << trail();
    std::vector<platform::FileDescriptor> idle;
    for (int i = 0; i < 6; ++i) {
        platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(std::move(fd));
    }
    go();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(30));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_TRUE(waitForStep("answered").value("closed", false)) << "the page arrived in time: " << trail();
}

// Another user of the machine reads the app's request from a process list
// and delivers an answer with its state to the app's listener (here with a
// code of their own making): the listener refuses it with 404 and a log
// line, the attempt goes on, and the user's own answer afterwards signs in.
TEST_F(BrowserSignInTest, AnotherUsersForgedAnswerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second local user for the forged answer";
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%d-%u", static_cast<int>(::getpid()), static_cast<unsigned>(::time(nullptr) % 100000));
    const std::string user = std::string("viro-fg-") + suffix;
    ASSERT_EQ(std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + user).c_str()), 0);
    struct RemoveUser {
        std::string name;
        ~RemoveUser() { [[maybe_unused]] int r = std::system(("userdel " + name + " 2>/dev/null").c_str()); }
    } removeUser{user};
    const passwd* entry = ::getpwnam(user.c_str());
    ASSERT_NE(entry, nullptr);
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;

    std::mutex logMutex;
    std::string log;
    setLogSink(
        [&](LogLevel, std::string_view text) {
            std::lock_guard lock(logMutex);
            log += text;
        },
        LogLevel::warning);
    struct ResetSink {
        ~ResetSink() { setLogSink({}); }
    } resetSink;

    startWaitingLogin();
    const int port = listenerPort();
    ASSERT_GT(port, 0) << trail();
    const auto state = viro::Controller::shared().oAuthState();
    ASSERT_TRUE(state);

    // curl as the other user, the URL in a config file (never in arguments
    // or output), against 127.0.0.1 only.
    const fs::path config = home_ / "forged.curl";
    {
        std::ofstream out(config);
        out << "url = \"http://127.0.0.1:" << port << "/cb?code=forged-code&state=" << *state << "\"\n";
    }
    fs::permissions(home_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(config, fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
    const std::string command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                                " --clear-groups curl --silent --noproxy '*' --max-time 5 --output /dev/null"
                                " --write-out '%{http_code}' --config " + config.string();
    std::string status;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe)) status += buffer;
        ::pclose(pipe);
    }
    fs::remove(config);
    EXPECT_EQ(status, "404") << "the other user's request is refused";
    {
        std::lock_guard lock(logMutex);
        EXPECT_NE(log.find("another user's process (uid " + std::to_string(uid) + ")"), std::string::npos) << log;
        EXPECT_EQ(log.find(*state), std::string::npos) << "the log carries no state";
    }
    EXPECT_TRUE(viro::Controller::shared().waitingForAccessToken().value_or(false)) << "the attempt goes on";
    EXPECT_EQ(newTokenRequests(), 0u) << "the forged code was never exchanged";
    EXPECT_TRUE(delegate_->calls().empty());

    go();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(30));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn);
    EXPECT_TRUE(waitForStep("answered").value("closed", false)) << trail();
}

// A fixed port is free for the next login at once, even while the listener
// of a cancelled login still tells late browsers what became of theirs.
TEST_F(BrowserSignInTest, AFixedPortServesTheNextLoginAfterACancel) {
    int port = 0;
    {
        platform::FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
        port = ntohs(a.sin_port);
    }
    ASSERT_EQ(initialize("http://127.0.0.1:" + std::to_string(port) + "/cb"), VIROState({VIROState::initialized}));
    setEnv("BROWSER", "/bin/true");  // a browser that shows nothing
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        delegate_->clear();
        VIRO().requestLogin();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!viro::Controller::shared().waitingForAccessToken().value_or(false) && delegate_->calls().empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(delegate_->calls().empty()) << delegate_->calls()[0].error->underlyingErrorKey().value_or("");
        EXPECT_TRUE(VIRO().cancelLogin());
        ASSERT_EQ(delegate_->waitFor(1).size(), 1u);
    }
    std::ofstream(report_) << R"({"step":"done"})" << "\n";
}

// The IPv6 loopback redirect of the README works end to end.
TEST_F(BrowserSignInTest, SignsInThroughTheIPv6Loopback) {
    {
        // Only where this machine has an IPv6 loopback.
        platform::FileDescriptor probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (probe.get() < 0 || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ASSERT_EQ(initialize(kRedirectIPv6), VIROState({VIROState::initialized}));
    VIRO().requestLogin();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(40));
    ASSERT_EQ(calls.size(), 1u) << trail();
    EXPECT_EQ(calls[0].state, kLoggedIn) << (calls[0].error ? calls[0].error->localizedFailureReason() : "");
    EXPECT_EQ(waitForStep("opened").value("url", "").rfind("http://[::1]:", 0), 0u) << trail();
    const auto answered = waitForStep("answered");
    EXPECT_TRUE(answered.value("closed", false)) << trail();
    EXPECT_EQ(answered.value("url", "").rfind("http://[::1]:", 0), 0u) << trail();
}

// Redirect URIs that name this computer but cannot be served (or would send
// the answer elsewhere) are refused at once instead of waiting for nothing.
TEST_F(BrowserSignInTest, UnservableLoopbackRedirectURIsAreRefusedAtOnce) {
    for (const char* uri : {"http://localhost:8765/cb", "http://127.0.0.1:70000/cb", "http://127.0.0.1/cb?x=1",
                            "http://127.0.0.1//evil.test/cb"}) {
        SCOPED_TRACE(uri);
        delegate_->clear();
        ASSERT_EQ(initialize(uri), VIROState({VIROState::initialized}));
        VIRO().requestLogin();
        const auto calls = delegate_->waitFor(1, std::chrono::seconds(10));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].state, kLoggedOut);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), "D74A1E93B0C6");
        EXPECT_FALSE(VIRO().cancelLogin()) << "nothing waits";
    }
    EXPECT_TRUE(steps().empty()) << "no browser ran";
    std::ofstream(report_) << R"({"step":"done"})" << "\n";
}

// A desktop with neither the sign-in app nor any browser: the delegate hears
// so at once, instead of nothing ever happening.
TEST_F(BrowserSignInTest, NothingToOpenTheSignInIsReportedAtOnce) {
    ::unsetenv("BROWSER");
    ASSERT_FALSE(url_handling::handler()->canOpen("https://example.test/"));
    VIRO().requestLogin();
    const auto calls = delegate_->waitFor(1, std::chrono::seconds(20));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedOut);
    ASSERT_TRUE(calls[0].error);
    EXPECT_EQ(calls[0].error->underlyingErrorKey(), "C2F86A41E0D5");
    EXPECT_FALSE(viro::Controller::shared().waitingForAccessToken().value_or(false));
    EXPECT_FALSE(VIRO().cancelLogin());
    EXPECT_TRUE(steps().empty()) << "no browser ran";
    std::ofstream(report_).put('\n');
    std::ofstream(report_) << R"({"step":"done"})" << "\n";
}

}  // namespace
}  // namespace viro::test
