// A host process that exits right after initialize(): whatever the start-up
// check was doing, the process ends cleanly and prints nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExitAfterInitialize, EndsCleanlyAndSilentlyEveryTime) {
    const auto dir = std::filesystem::temp_directory_path() / ("viro-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const auto out = dir / "out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char program[] = EXIT_AFTER_INITIALIZE;
        char* argv[] = {program, nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(readAll(out), "");
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
