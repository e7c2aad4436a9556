// Where a login is opened and what the host learns when it cannot be: a
// desktop without a display and host openers that report failure, the sign-in
// address for a terminal, paste-back, a loopback login beside a sign-in app,
// and providers that put the state first in their answer's fragment. Against
// the real local provider; the desktop case runs the real xdg-open.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/controller.hpp"
#include "platform/posix_file.hpp"
#include "sign_in_fixture.hpp"

namespace {

using namespace viro;

constexpr const char* kNotOpened = "A7D2E94C1B60";
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

// Sets environment variables for the test's lifetime and puts back what was
// there before.
class Environment {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A host's opener: canOpen answers for web pages, or for every URL (as a
// toolkit's "show URI" call would); openURL records the URL and reports
// `opens`, at once or from a thread of its own.
class HostOpener : public URLHandler {
public:
    HostOpener(bool opens, bool fromOtherThread, bool anyScheme = false)
        : opens_(opens), fromOtherThread_(fromOtherThread), anyScheme_(anyScheme) {}
    void open(const std::string& url) override { openURL(url, nullptr); }
    bool canOpen(const std::string& url) override { return anyScheme_ || url.rfind("https://", 0) == 0; }
    void openURL(const std::string& url, std::function<void(bool)> opened) override {
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
        }
        if (!opened) return;
        if (fromOtherThread_) {
            std::thread([opened, opens = opens_] { opened(opens); }).detach();
        } else {
            opened(opens_);
        }
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    const bool opens_;
    const bool fromOtherThread_;
    const bool anyScheme_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

class LoginDispatch : public test::SignInFixture {
public:
    void TearDown() override {
        VIRO().cancelLogin();
        test::SignInFixture::TearDown();
        if (!xdg_.empty()) std::filesystem::remove_all(xdg_);
    }

    // A desktop with no display and no handler of its own; a browser is
    // named, but cannot start without a display, as on an SSH session.
    void becomeHeadless() {
        char pattern[] = "/tmp/viro-headless-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        xdg_ = pattern;
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            env_.set(name, xdg_.string());
        env_.set("XDG_CURRENT_DESKTOP", std::nullopt);
        env_.set("DISPLAY", std::nullopt);
        env_.set("WAYLAND_DISPLAY", std::nullopt);
        env_.set("BROWSER", "/bin/false");
        url_handling::setHandler(nullptr);
    }

protected:
    Environment env_;
    std::filesystem::path xdg_;
};

// Nothing could open the sign-in: the host hears so within seconds (not at
// the time-out), gets the address to show, and the attempt still takes the
// answer of a sign-in made elsewhere, pasted back.
TEST_F(LoginDispatch, SignInNobodyOpenedIsReportedAtOnceWithItsAddressAndTakesAPastedAnswer) {
    struct Case {
        const char* name;
        std::function<void(LoginDispatch&)> install;
    } cases[] = {
        {"desktop without a display", [](LoginDispatch& t) { t.becomeHeadless(); }},
        {"host opener failing at once",
         [](LoginDispatch&) { url_handling::setHandler(std::make_shared<HostOpener>(false, false)); }},
        {"host opener failing later on its own thread",
         [](LoginDispatch&) { url_handling::setHandler(std::make_shared<HostOpener>(false, true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate().clear();
        c.install(*this);
        ASSERT_FALSE(HasFatalFailure());
        initialize();
        VIRO().requestLogin();
        // Well below the 10-minute time-out; xdg-open fails within a second.
        auto calls = delegate().waitFor(1, std::chrono::seconds(15));
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_TRUE(calls[0].error);
        EXPECT_EQ(calls[0].error->underlyingErrorKey(), kNotOpened);
        EXPECT_FALSE(calls[0].state.contains(VIROState::loggedIn));

        const auto address = VIRO().signInAddress();
        ASSERT_TRUE(address);
        EXPECT_EQ(address->rfind(provider().issuer() + "/openid/authorize?", 0), 0u) << "a web page, not the app";

        // The user signs in on another machine and pastes where the browser ended.
        const std::string answer = app().signIn(*address);
        EXPECT_TRUE(VIRO().handleURL(answer));
        calls = delegate().waitFor(2, std::chrono::seconds(15));
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].state, kLoggedIn);
        EXPECT_FALSE(calls[1].error);
        EXPECT_FALSE(VIRO().signInAddress()) << "no login waits any more";
        VIRO().requestLogout();
        delegate().waitFor(3, std::chrono::seconds(15));
    }
}

// The Location of a GET on `url` (http://127.0.0.1:port/path), over a raw
// loopback connection; empty without one.
std::string locationOf(const std::string& url) {
    const auto rest = url.substr(std::string("http://127.0.0.1:").size());
    const auto slash = rest.find('/');
    const int port = std::atoi(rest.substr(0, slash).c_str());
    platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    const std::string request =
        "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    for (int i = 0; i < 50; ++i) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto at = answer.find("\r\nLocation: ");
    if (at == std::string::npos) return {};
    const auto start = at + 12;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// A sign-in app cannot deliver to a listener on this machine's loopback
// address: such a login opens the browser even where the app is installed
// (and an opener says it can open anything).
TEST_F(LoginDispatch, LoopbackLoginOpensTheBrowserEvenWhereASignInAppIsInstalled) {
    auto opener = std::make_shared<HostOpener>(true, false, /*anyScheme=*/true);
    url_handling::setHandler(opener);
    const auto& o = provider().options();
    VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", "http://127.0.0.1/cb", false);
    VIRO().requestLogin();
    for (int i = 0; i < 400 && opener->opened().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const auto opened = opener->opened();
    ASSERT_EQ(opened.size(), 1u);
    // The opener gets the listener's one-time start address (which goes
    // into no process's arguments with the state); it redirects to the
    // HTTPS request, which the host may show as the sign-in address.
    EXPECT_EQ(opened[0].rfind("http://127.0.0.1:", 0), 0u) << opened[0];
    EXPECT_EQ(opened[0].find("state="), std::string::npos) << opened[0];
    const auto address = VIRO().signInAddress();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->rfind(provider().issuer() + "/openid/authorize?", 0), 0u);
    EXPECT_EQ(locationOf(opened[0]), *address) << "the start address leads to the request";
    EXPECT_TRUE(delegate().calls().empty()) << "an opener that opened reports nothing";
    EXPECT_TRUE(VIRO().cancelLogin());
}

// Some providers put the state first: "#state=...&code=...&id_token=...".
// Under the redirect URI that is an answer like any other; a look-alike URL
// outside it is not.
TEST_F(LoginDispatch, AnswerWithTheStateFirstInItsFragmentSignsIn) {
    provider().setStateFirstFragment(true);
    initialize();
    const std::string redirect = redirectOfNewLogin();
    provider().setStateFirstFragment(false);
    const auto hash = redirect.find('#');
    ASSERT_NE(hash, std::string::npos);
    ASSERT_EQ(redirect.compare(hash, 7, "#state="), 0) << "the provider answered state first";

    EXPECT_FALSE(VIRO().handleURL("org.orvek.virodemo://signinx" + redirect.substr(hash)));
    EXPECT_TRUE(VIRO().handleURL(redirect));
    const auto calls = delegate().waitFor(2, std::chrono::seconds(15));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().state, kLoggedIn);
    EXPECT_FALSE(calls.back().error);
    EXPECT_EQ(VIRO().getState(), kLoggedIn);
}

}  // namespace
