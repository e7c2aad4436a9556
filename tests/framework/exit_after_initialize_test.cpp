// A host process that exits right after initialize() restored a login:
// whatever the start-up check was doing, the process ends cleanly and prints
// nothing, on every kind of secure store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ExitAfterInitialize : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("viro-exit-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The file store's folder and key live in this test's own folder.
        ::setenv("VIRO_FILE_STORE_DIR", (dir_ / "store").c_str(), 1);
        ::setenv("VIRO_FILE_STORE_KEY_FILE", (dir_ / "store.key").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VIRO_FILE_STORE_DIR");
        ::unsetenv("VIRO_FILE_STORE_KEY_FILE");
        std::filesystem::remove_all(dir_);
    }

    // Runs the program `runs` times with and without a slow exit; every run
    // must restore the login, exit 0 and print nothing.
    void expectCleanExits(const char* store, int runs) {
        for (const bool slowExit : {true, false}) {
            for (int run = 0; run < runs; ++run) {
                SCOPED_TRACE(std::string(store) + (slowExit ? ", slow exit, run " : ", run ") + std::to_string(run));
                const auto out = dir_ / "out";
                posix_spawn_file_actions_t actions;
                posix_spawn_file_actions_init(&actions);
                posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                posix_spawn_file_actions_adddup2(&actions, 1, 2);
                std::vector<std::string> args = {EXIT_AFTER_INITIALIZE, store};
                if (slowExit) args.emplace_back("--slow-exit");
                std::vector<char*> argv;
                for (auto& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                pid_t pid = -1;
                ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
                posix_spawn_file_actions_destroy(&actions);
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
                EXPECT_EQ(readAll(out), "");
            }
        }
    }

    std::filesystem::path dir_;
};

TEST_F(ExitAfterInitialize, WithASlowStore) { expectCleanExits("memory", 10); }

TEST_F(ExitAfterInitialize, WithTheFileStore) { expectCleanExits("file", 10); }

TEST_F(ExitAfterInitialize, WithTheSecretService) {
    if (const char* why = std::getenv("VIRO_SECRET_SERVICE_SKIP")) GTEST_SKIP() << why;
    if (!std::getenv("VIRO_PRIVATE_SECRET_SERVICE")) GTEST_SKIP() << "runs in a private Secret Service session";
    expectCleanExits("secret-service", 10);
}

}  // namespace
