// Several processes of one app on one stored login (a tray app and its
// command-line tool): real processes of the app_instance program on the file
// store (or, in the Secret Service build of this test, the session's Secret
// Service), against the local provider with rotating refresh tokens, which
// revokes the whole login when a retired refresh token comes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provider/local_provider.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using viro::test::LocalProvider;
using viro::test::ProviderOptions;

#ifndef VIRO_SHARED_LOGIN_STORE
#define VIRO_SHARED_LOGIN_STORE "file"
#endif

const std::string kInitialized = "4";  // [initialized]
const std::string kLoggedIn = "5";     // [initialized, loggedIn]
const std::string kLoggedOut = "6";    // [initialized, loggedOut]

struct Reply {
    std::string what, state, token, reported;
    int reports = 0;
};

Reply failed(const std::string& what) {
    Reply reply;
    reply.what = what;
    return reply;
}

// One app process, driven line by line; killed if it outlives the test.
class Instance {
public:
    Instance(const std::vector<std::string>& env, int port, const std::string& caFile) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = APP_INSTANCE, portText = std::to_string(port), ca = caFile;
        std::vector<char*> argv = {program.data(), portText.data(), ca.data(), nullptr};
        std::vector<std::string> environment(env);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) throw std::runtime_error("cannot start " + program);
    }
    ~Instance() {
        ::close(input_);
        // Ends on its own once its input closes; bounded all the same.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill();
        ::close(output_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    Reply send(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return failed("dead");
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return failed("timeout");
            char buffer[256];
            const auto n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return failed("dead");
            text.append(buffer, static_cast<std::size_t>(n));
        }
        Reply reply;
        std::istringstream(text) >> reply.what >> reply.state >> reply.token >> reply.reported >> reply.reports;
        return reply;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

class SharedLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ProviderOptions options;
        options.rotateRefreshTokens = true;
        provider_ = new LocalProvider(options);
        provider_->start();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }

    void SetUp() override {
        char pattern[] = "/tmp/viro-shared-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        static int round = 0;
        // Each test its own app, so that a keyring shared by the tests keeps
        // their logins apart.
        const std::string app = "org.viro.test.shared" + std::to_string(::getpid()) + "n" + std::to_string(++round);
        env_ = {"VIRO_SECURE_STORE=" + std::string(VIRO_SHARED_LOGIN_STORE),
                "VIRO_FILE_STORE_DIR=" + (dir_ / "store").string(),
                "VIRO_FILE_STORE_KEY_FILE=" + (dir_ / "store.key").string(),
                "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "VIRO_APPLICATION_ID=" + app};
        provider_->forgetIssuedTokens();
        refusedBefore_ = provider_->refusedRefreshRequests();
        refreshesBefore_ = provider_->refreshRequests();
    }
    void TearDown() override {
        instances_.clear();
        fs::remove_all(dir_);
    }

    // A new process of the app, initialized.
    Instance& start(std::size_t slot) {
        if (instances_.size() <= slot) instances_.resize(slot + 1);
        instances_[slot] = std::make_unique<Instance>(env_, provider_->port(), provider_->caFile());
        const auto reply = instances_[slot]->send("init");
        EXPECT_EQ(reply.what, "ok");
        return *instances_[slot];
    }
    Instance& at(std::size_t slot) { return *instances_.at(slot); }

    std::size_t refusedRefreshes() const { return provider_->refusedRefreshRequests() - refusedBefore_; }
    std::size_t refreshes() const { return provider_->refreshRequests() - refreshesBefore_; }
    static LocalProvider& provider() { return *provider_; }

private:
    static inline LocalProvider* provider_ = nullptr;
    fs::path dir_;
    std::vector<std::string> env_;
    std::vector<std::unique_ptr<Instance>> instances_;
    std::size_t refusedBefore_ = 0;
    std::size_t refreshesBefore_ = 0;
};

// A second instance that runs signed out and becomes active after the first
// signed in takes that login over; neither ends it.
TEST_F(SharedLogin, ASecondInstanceTakesOverALoginInsteadOfEndingIt) {
    auto& b = start(1);
    auto& a = start(0);
    const auto login = a.send("login");
    ASSERT_EQ(login.what, "ok");
    const auto taken = b.send("active");
    EXPECT_EQ(taken.state, kLoggedIn);
    EXPECT_EQ(taken.token, login.token);
    EXPECT_EQ(taken.reported, kLoggedIn) << "the second instance's delegate hears of the login";
    const auto first = a.send("active");
    EXPECT_EQ(first.state, kLoggedIn);
    EXPECT_EQ(first.token, login.token);
    EXPECT_EQ(a.send("session").what, "200");
    EXPECT_EQ(b.send("session").what, "200");
    // And the next start finds it.
    EXPECT_EQ(start(2).send("state").state, kLoggedIn);
}

// A change made in one instance reaches the other without it becoming
// active again (a tray app shows the login the command-line tool made).
TEST_F(SharedLogin, AChangeReachesTheOtherInstanceWithoutACheck) {
    auto& a = start(0);
    auto& b = start(1);
    // Polled, bounded: the notice arrives on the instance's own thread, and
    // the delegate hears of the new state only after it has taken effect.
    auto waitFor = [&](const std::string& state) {
        Reply reply;
        for (int i = 0; i < 200; ++i) {
            reply = b.send("state");
            if (reply.state == state && reply.reported == state) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return reply;
    };
    const auto login = a.send("login");
    ASSERT_EQ(login.what, "ok");
    const auto in = waitFor(kLoggedIn);
    EXPECT_EQ(in.state, kLoggedIn);
    EXPECT_EQ(in.token, login.token);
    EXPECT_EQ(in.reported, kLoggedIn);
    ASSERT_EQ(a.send("logout").what, "ok");
    const auto out = waitFor(kLoggedOut);
    EXPECT_EQ(out.state, kLoggedOut);
    EXPECT_EQ(out.reported, kLoggedOut);
    EXPECT_EQ(b.send("session").what, "throws");
}

// A logout in one instance reaches the other: signed out, told so, and no
// session with the revoked token.
TEST_F(SharedLogin, ALogoutInOneInstanceReachesTheOther) {
    auto& a = start(0);
    ASSERT_EQ(a.send("login").what, "ok");
    auto& b = start(1);
    ASSERT_EQ(b.send("state").state, kLoggedIn);
    ASSERT_EQ(b.send("logout").what, "ok");
    const auto after = a.send("active");
    EXPECT_EQ(after.state, kLoggedOut);
    EXPECT_EQ(after.token, "-");
    EXPECT_EQ(after.reported, kLoggedOut);
    EXPECT_EQ(a.send("session").what, "throws");
    EXPECT_EQ(provider().liveTokens(), 0u);
}

// An instance still holding a login that another ended and replaced takes
// the new login instead of refreshing the old one, and writes nothing over
// it.
TEST_F(SharedLogin, AStaleInstanceTakesTheNewerLoginInsteadOfRefreshingTheOld) {
    auto& a = start(0);
    ASSERT_EQ(a.send("login").what, "ok");
    auto& b = start(1);
    ASSERT_EQ(a.send("logout").what, "ok");
    const auto relogin = a.send("login");
    ASSERT_EQ(relogin.what, "ok");
    // Asked to renew the login it holds, it renews the newer one or finds
    // it renewed, depending on which notices reached it first; never does
    // it present the retired one, nor end the new login.
    b.send("refresh");
    EXPECT_EQ(refusedRefreshes(), 0u) << "no retired refresh token was presented";
    const auto second = b.send("active");
    const auto first = a.send("active");
    EXPECT_EQ(first.state, kLoggedIn);
    EXPECT_EQ(second.state, kLoggedIn);
    EXPECT_EQ(first.token, second.token);
    EXPECT_EQ(a.send("session").what, "200");
    EXPECT_EQ(start(2).send("state").token, first.token);
}

// Two instances whose access tokens expired refresh at once: one request
// goes out, the other instance takes its outcome.
TEST_F(SharedLogin, InstancesRefreshingAtOnceSendOneRequest) {
    auto& a = start(0);
    ASSERT_EQ(a.send("login").what, "ok");
    auto& b = start(1);
    ASSERT_EQ(a.send("expire").what, "ok");
    ASSERT_EQ(b.send("expire").what, "ok");
    std::thread other([&] { EXPECT_EQ(b.send("refresh").what, "ok"); });
    EXPECT_EQ(a.send("refresh").what, "ok");
    other.join();
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(refusedRefreshes(), 0u);
    const auto first = a.send("thaw");
    const auto second = b.send("thaw");
    EXPECT_EQ(first.token, second.token);
    EXPECT_EQ(a.send("session").what, "200");
    EXPECT_EQ(b.send("session").what, "200");
}

// Random sequences of what users do with three instances. After every step
// each instance agrees with the store once it has checked; no retired
// refresh token is ever presented; every state an instance takes over
// reaches its delegate; after the last logout no issued token is alive.
TEST_F(SharedLogin, SeededSequencesKeepEveryInstanceWithTheStore) {
    std::vector<unsigned> seeds = {1, 2, 3};
    if (const char* extra = std::getenv("VIRO_TEST_SEEDS")) {
        seeds.clear();
        std::istringstream list(extra);
        for (unsigned s; list >> s;) seeds.push_back(s);
    }
    constexpr int kSteps = 40;
    const std::vector<std::string> actions = {"login", "logout", "active", "session", "expire",
                                              "refresh", "thaw", "restart", "kill"};
    for (const unsigned seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        for (std::size_t slot = 0; slot < 3; ++slot) start(slot);
        for (int step = 0; step < kSteps && !HasFailure(); ++step) {
            const std::size_t slot = random() % 3;
            const std::string& action = actions[random() % actions.size()];
            SCOPED_TRACE("step " + std::to_string(step) + ": " + action + " in instance " + std::to_string(slot));
            if (action == "restart" || action == "kill") {
                if (action == "kill") at(slot).kill();
                start(slot);
            } else {
                const auto reply = at(slot).send(action);
                ASSERT_NE(reply.what, "timeout");
                ASSERT_NE(reply.what, "dead");
            }
            // Every instance checks (a check may renew an expired token,
            // which the others then take over at their next check) and must
            // then hold what the others hold.
            for (std::size_t k = 0; k < 3; ++k) at(k).send("active");
            std::vector<Reply> seen;
            for (std::size_t k = 0; k < 3; ++k) seen.push_back(at(k).send("active"));
            for (std::size_t k = 0; k < 3; ++k) {
                SCOPED_TRACE("instance " + std::to_string(k));
                EXPECT_EQ(seen[k].state, seen[0].state);
                EXPECT_EQ(seen[k].token, seen[0].token);
                if (seen[k].reports > 0 && seen[k].state != kInitialized) {
                    EXPECT_EQ(seen[k].reported, seen[k].state) << "the delegate heard the state it holds";
                }
            }
            EXPECT_EQ(refusedRefreshes(), 0u) << "a retired refresh token was presented";
        }
        for (std::size_t slot = 0; slot < 3; ++slot) at(slot).send("thaw");
        at(0).send("active");
        if (at(0).send("state").state == kLoggedIn) {
            EXPECT_EQ(at(0).send("logout").what, "ok");
        }
        for (std::size_t slot = 0; slot < 3; ++slot) {
            const auto state = at(slot).send("active").state;
            EXPECT_TRUE(state == kLoggedOut || state == kInitialized) << state;
        }
        EXPECT_EQ(provider().liveTokens(), 0u) << "a token stayed alive after the last logout";
    }
}

}  // namespace
