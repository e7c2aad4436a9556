// viro-login from end to end, as a terminal user and a script run it: the
// real tool in its own process against the local provider, a private file
// store, no display. The sign-in itself is made by the sign-in stand-in at
// the address the tool prints (as a user would on another machine), and the
// address the browser ended on is pasted on the tool's standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"

namespace {

// The address the tool printed on a line of its own, indented by four
// spaces ("\n    https://...\n"), or "" while there is none.
std::string printedAddress(const std::string& text) {
    const auto at = text.find("\n    https://");
    if (at == std::string::npos) return "";
    const auto start = at + 5;
    const auto end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) return "";  // the line is not complete yet
    return text.substr(start, end - start);
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the tool: its input open for pasting, its output collected.
class ToolRun {
public:
    ToolRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> argv{const_cast<char*>(VIRO_LOGIN)}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, VIRO_LOGIN, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("cannot start viro-login");
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;
    ~ToolRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    void paste(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeInput() {
        ::close(in_);
        in_ = -1;
    }
    void interrupt() { ::kill(pid_, SIGINT); }

    // Collects output until `done` holds or `limit` passes; true when it held.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                char chunk[4096];
                const ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
                if (n > 0) (i == 0 ? stdout_ : stderr_).append(chunk, static_cast<std::size_t>(n));
                if (n <= 0) (i == 0 ? outClosed_ : errClosed_) = true;
            }
            if (outClosed_ && errClosed_) return done();
        }
        return true;
    }

    // The exit status, once both outputs closed and the process ended;
    // -1 when it did not end within `limit` (it is killed then).
    int exitStatus(std::chrono::seconds limit = std::chrono::seconds(30)) {
        pumpUntil([&] { return outClosed_ && errClosed_; }, limit);
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool outClosed_ = false, errClosed_ = false;
    std::string stdout_, stderr_;
};

class ViroLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        viro::test::ProviderOptions options;
        options.redirectUri = "http://127.0.0.1/cb";
        provider_ = new viro::test::LocalProvider(options);
        provider_->start();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }

    void SetUp() override {
        char pattern[] = "/tmp/viro-login-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        fs::create_directories(home_ / "xdg");
        const auto& o = provider_->options();
        env_ = {
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "xdg").string()},
            {"XDG_DATA_DIRS", (home_ / "xdg").string()},
            {"XDG_CONFIG_HOME", (home_ / "xdg").string()},
            {"XDG_CONFIG_DIRS", (home_ / "xdg").string()},
            {"VIRO_LOGIN_HOST", provider_->hostPort()},
            {"VIRO_API_HOST", provider_->hostPort()},
            {"VIRO_SANDBOX_API_HOST", provider_->hostPort()},
            {"VIRO_BROWSER_LOGIN_HOST", provider_->hostPort()},
            {"VIRO_CA_BUNDLE", provider_->caFile()},
            {"VIRO_SECURE_STORE", "file"},
            {"VIRO_FILE_STORE_DIR", (home_ / "store").string()},
            {"VIRO_FILE_STORE_KEY_FILE", (home_ / "store.key").string()},
            {"VIRO_CLIENT_ID", o.clientId},
            {"VIRO_CLIENT_SECRET", o.clientSecret},
            {"VIRO_APPLICATION_ID", "org.example.viro-login-test"},
        };
    }
    void TearDown() override { fs::remove_all(home_); }

    // Runs a command that needs no input to its end.
    struct Finished {
        int status;
        std::string out, err;
    };
    Finished run(const std::vector<std::string>& args) {
        ToolRun tool(args, env_);
        tool.closeInput();
        const int status = tool.exitStatus();
        return {status, tool.out(), tool.err()};
    }

    // Signs in with `login` and the given extra arguments: waits for the
    // printed address, signs in there with the stand-in and pastes the
    // address the provider sent the browser to.
    Finished pasteBackLogin(const std::vector<std::string>& args, const std::function<void(ToolRun&)>& check = {}) {
        ToolRun tool(args, env_);
        std::string address;
        EXPECT_TRUE(tool.pumpUntil([&] { return !(address = printedAddress(tool.err())).empty(); })) << tool.err();
        if (address.empty()) return {-1, tool.out(), tool.err()};
        EXPECT_EQ(address.rfind(provider_->issuer() + "/openid/authorize?", 0), 0u);
        if (check) check(tool);
        viro::test::SignInAppStandIn browser(*provider_);
        const std::string ended = browser.signIn(address);
        EXPECT_EQ(ended.rfind("http://127.0.0.1:", 0), 0u) << "the loopback redirect, with its port";
        tool.paste(ended);
        const int status = tool.exitStatus();
        return {status, tool.out(), tool.err()};
    }

    // Nothing secret in what a command printed.
    void expectNoSecrets(const Finished& f) {
        EXPECT_EQ(f.out.find(provider_->options().clientSecret), std::string::npos);
        EXPECT_EQ(f.err.find(provider_->options().clientSecret), std::string::npos);
        EXPECT_EQ(f.err.find("code="), std::string::npos);
    }

    static inline viro::test::LocalProvider* provider_ = nullptr;
    fs::path home_;
    std::map<std::string, std::string> env_;
};

// Signing in from a terminal whose browser is elsewhere, once by choice
// (--no-browser) and once because nothing opens here (no display, the named
// browser failing, as on an SSH session); then the script commands on the
// stored login, and logout.
TEST_F(ViroLogin, PasteBackLoginThenStatusTokenCallAndLogout) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* says;
    } cases[] = {
        {"--no-browser", {"login", "--no-browser"}, {}, "Open this address in a browser"},
        {"headless, browser fails", {"login"}, {{"BROWSER", "/bin/false"}}, "No browser could be opened here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.env) env_[k] = v;
        const auto start = Clock::now();
        const Finished login = pasteBackLogin(c.args, [&](ToolRun& tool) {
            EXPECT_TRUE(tool.pumpUntil([&] { return tool.err().find(c.says) != std::string::npos; })) << tool.err();
            // Heard well before the login's time-out.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
        });
        ASSERT_EQ(login.status, 0) << login.err;
        EXPECT_NE(login.err.find("Signed in."), std::string::npos) << login.err;
        EXPECT_NE(login.out.find("signed in: yes"), std::string::npos) << login.out;
        expectNoSecrets(login);

        const Finished status = run({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find("subject: " + provider_->options().user), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("issuer: " + provider_->issuer()), std::string::npos) << status.out;
        expectNoSecrets(status);

        const Finished token = run({"token"});
        EXPECT_EQ(token.status, 0) << token.err;
        // Asserted without being printed.
        EXPECT_TRUE(token.out.size() > 10 && token.out.back() == '\n' && token.out.find(' ') == std::string::npos);
        EXPECT_TRUE(status.out.find(token.out.substr(0, token.out.size() - 1)) == std::string::npos)
            << "status never shows the token";

        const Finished call = run({"call", provider_->issuer() + "/test/protected"});
        EXPECT_EQ(call.status, 0) << call.err;
        EXPECT_NE(call.err.find("HTTP 200"), std::string::npos) << call.err;
        EXPECT_NE(call.out.find("\"sub\":\"" + provider_->options().user + "\""), std::string::npos) << call.out;

        const Finished logout = run({"logout"});
        EXPECT_EQ(logout.status, 0) << logout.err;
        for (const char* command : {"status", "token"}) {
            const Finished after = run({command});
            EXPECT_EQ(after.status, 3) << command << ": " << after.err;
        }
        EXPECT_EQ(run({"call", provider_->issuer() + "/test/protected"}).status, 3);
        for (const auto& [k, v] : c.env) env_.erase(k);
    }
}

// A script can tell a usage error, a refused answer and an interrupted login
// apart, and the secret is never taken from the command line.
TEST_F(ViroLogin, ExitStatusesAndRefusedInput) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
    } cases[] = {
        {"secret as an argument", {"--client-secret", "x", "status"}, {}, 2},
        {"no client id", {"status"}, {{"VIRO_CLIENT_ID", ""}}, 2},
        {"unknown command", {"sign-me-in"}, {}, 2},
        {"call without URL", {"call"}, {}, 2},
        {"secret file missing", {"--client-secret-file", "/nonexistent/secret", "status"}, {}, 2},
        {"not signed in", {"status"}, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = env_;
        for (const auto& [k, v] : c.env) env_[k] = v;
        const Finished f = run(c.args);
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_TRUE(f.status == 0 || !f.err.empty()) << "a failure says why on stderr";
        env_ = saved;
    }

    // Without a loopback redirect only a pasted answer can end the login:
    // when the input ends first, the tool says so instead of waiting.
    {
        auto saved = env_;
        env_["VIRO_REDIRECT_URI"] = "org.example.viro-login-test://signin";
        const Finished f = run({"login", "--no-browser"});
        EXPECT_EQ(f.status, 1) << f.err;
        EXPECT_NE(f.err.find("input ended"), std::string::npos) << f.err;
        env_ = saved;
    }

    // A pasted line that is no answer is refused and the login keeps
    // waiting; Ctrl-C gives it up.
    ToolRun tool({"login", "--no-browser"}, env_);
    ASSERT_TRUE(tool.pumpUntil([&] { return tool.err().find("Waiting for the sign-in") != std::string::npos; }))
        << tool.err();
    tool.paste("http://127.0.0.1:1/cb?state=forged&code=forged");
    EXPECT_TRUE(tool.pumpUntil([&] { return tool.err().find("not the answer") != std::string::npos; })) << tool.err();
    tool.interrupt();
    EXPECT_EQ(tool.exitStatus(), 130) << tool.err();
    EXPECT_EQ(run({"status"}).status, 3);
}

// The whole way a developer at a desktop takes: the real Chromium (headless,
// named in $BROWSER as xdg-open finds it) signs in, the provider sends it to
// the tool's loopback listener, and the tool takes the answer without any
// pasting.
TEST_F(ViroLogin, BrowserSignInThroughTheLoopbackRedirect) {
#ifndef VIRO_BROWSER_DRIVER
    GTEST_SKIP() << "chromium is not installed (scripts/bootstrap.sh installs it)";
#else
    const fs::path report = home_ / "browser-report.jsonl";
    env_["BROWSER"] = VIRO_BROWSER_DRIVER;
    env_["VIRO_CHROMIUM"] = VIRO_CHROMIUM_PATH;
    env_["VIRO_BROWSER_CA"] = provider_->caFile();
    env_["VIRO_BROWSER_REPORT"] = report.string();
    env_["VIRO_BROWSER_USER"] = provider_->options().user;
    env_["VIRO_BROWSER_PASSWORD"] = provider_->options().password;
    env_["VIRO_BROWSER_DEADLINE_MS"] = "25000";
    ToolRun tool({"login"}, env_);
    const int status = tool.exitStatus(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << tool.err();
    EXPECT_NE(tool.err().find("Signed in."), std::string::npos) << tool.err();
    EXPECT_EQ(tool.err().find("No browser could be opened"), std::string::npos) << tool.err();
    EXPECT_NE(tool.out().find("signed in: yes"), std::string::npos) << tool.out();
    EXPECT_EQ(run({"status"}).status, 0);
    // No browser outlives the case: it ends by itself, at its deadline at the latest.
    const auto until = Clock::now() + std::chrono::seconds(30);
    auto browserDone = [&] {
        std::ifstream in(report);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* step : {R"("step":"done")", R"("step":"failed")", R"("step":"deadline")"})
            if (all.find(step) != std::string::npos) return true;
        return false;
    };
    while (!browserDone() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(browserDone());
#endif
}

}  // namespace
