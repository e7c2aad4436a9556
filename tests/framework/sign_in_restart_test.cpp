// A login survives a restart: after a full login the test runs itself again
// as a new process, which initialises the controller from the same secure
// store (the encrypted file store in a private folder) and must find the
// user signed in with the same access token.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

#include "framework/token.hpp"
#include "sign_in_fixture.hpp"
#include "framework/controller.hpp"

extern char** environ;

namespace {

using namespace viro;
namespace fs = std::filesystem;

constexpr const char* kExpectedToken = "VIRO_TEST_RESTART_TOKEN_SHA256";
const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

class SignInRestart : public viro::test::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        if (std::getenv(kExpectedToken)) return;  // the restarted process: settings come from its environment
        char pattern[] = "/tmp/viro-restart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        settings::set(Setting::SecureStore, "file");
        settings::set(Setting::FileStoreDir, (dir_ / "store").string());
        settings::set(Setting::FileStoreKeyFile, (dir_ / "store.key").string());
        secure_store::setBackend(nullptr);  // the file store the settings name
    }

    // Whether the store in force keeps items beyond the process.
    static bool storeIsPersistent() {
        return dynamic_cast<MemoryStore*>(secure_store::backend().get()) == nullptr;
    }
    void TearDown() override {
        SignInFixture::TearDown();
        for (auto key : {Setting::SecureStore, Setting::FileStoreDir, Setting::FileStoreKeyFile}) settings::reset(key);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs one case of this program in a new process with `env` added.
    static int runCase(const std::string& name, const std::vector<std::string>& env) {
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=" + name;
        std::vector<std::string> environment(env);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> argv = {self.data(), filter.data(), nullptr};
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid;
        if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

TEST_F(SignInRestart, LoginIsRestoredByANewProcess) {
    if (!storeIsPersistent()) GTEST_SKIP() << "this build has no secure store that outlives the process";
    initialize();
    deliverToApp(true);
    VIRO().requestLogin();
    auto calls = delegate().waitFor(1);
    ASSERT_EQ(calls.size(), 1u) << standInFailures();
    ASSERT_EQ(calls[0].state, kLoggedIn);
    auto token = viro::Controller::shared().token();
    ASSERT_TRUE(token && token->accessToken());

    std::vector<std::string> env = {std::string(kExpectedToken) + "=" + viro::test::sha256Hex(*token->accessToken())};
    for (auto key : {Setting::SecureStore, Setting::FileStoreDir, Setting::FileStoreKeyFile})
        env.push_back(std::string(settings::name(key)) + "=" + settings::get(key));
    EXPECT_EQ(runCase("SignInRestart.RestartedProcessFindsTheLogin", env), 0);
}

TEST_F(SignInRestart, RestartedProcessFindsTheLogin) {
    const char* expected = std::getenv(kExpectedToken);
    if (!expected) GTEST_SKIP() << "runs as the restarted process of LoginIsRestoredByANewProcess";
    secure_store::setBackend(nullptr);  // the file store the environment names
    EXPECT_EQ(initialize(), kLoggedIn);
    auto token = viro::Controller::shared().token();
    ASSERT_TRUE(token && token->accessToken());
    EXPECT_EQ(viro::test::sha256Hex(*token->accessToken()), expected);
}

}  // namespace
