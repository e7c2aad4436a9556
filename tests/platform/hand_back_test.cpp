// The hand-back of a redirect URL from a second process of an app to its
// running instance, across real processes and a real Unix socket.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <viro/hand_back.hpp>

// The environment handed to posix_spawn below. Through it the XDG_RUNTIME_DIR that SetUp() sets in
// this process reaches the second process, so both look for the socket under the same temporary
// folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using viro::hand_back::HandBackError;
using viro::hand_back::Receiver;

// Runs the second process as the desktop would start it; its exit status,
// or -1 when it did not end within ten seconds.
int forwardFromAnotherProcess(const std::string& appId, const std::string& url) {
    std::vector<char*> argv{const_cast<char*>(HAND_BACK_FORWARD), const_cast<char*>(appId.c_str()),
                            const_cast<char*>(url.c_str()), nullptr};
    // Filled in only when posix_spawn returns 0, so nothing may wait for it or kill it before that
    // check.
    pid_t pid;
    if (::posix_spawn(&pid, HAND_BACK_FORWARD, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // 1000 polls of 10 ms make the ten seconds. WNOHANG lets waitpid return 0 while the child
    // still runs; after the loop the child is killed and then reaped, so no zombie is left.
    for (int i = 0; i < 1000; ++i) {
        // A child ended by a signal gives -1, so a crash is not mistaken for the exit statuses 0
        // and 1 that the tests expect.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

class HandBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/viro-hand-back-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime_ = pattern;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (old) oldRuntime_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        if (oldRuntime_.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
        }
        fs::remove_all(runtime_);
    }

    // Handler for the receivers. It locks because the test's thread may be waiting on urls_
    // meanwhile.
    void take(const std::string& url) {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        arrived_.notify_all();
    }
    // `count` is the total since the test began, as urls_ is never cleared. On a timeout the
    // shorter list comes back and the comparison fails instead of hanging.
    std::vector<std::string> urlsAfterWaitingFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return urls_.size() >= count; });
        return urls_;
    }

    fs::path runtime_;
    std::string oldRuntime_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> urls_;
};

TEST_F(HandBackTest, ASecondProcessHandsItsURLToTheRunningInstanceOfTheSameApp) {
    const std::string redirect = "org.example.app://signin#code=c&state=" + std::string(128, 's');
    EXPECT_EQ(forwardFromAnotherProcess("org.example.App", redirect), 1) << "nobody listens yet";
    {
        // Listens until the end of this block; the forward after it relies on the destructor
        // having run.
        Receiver receiver("org.example.App", [this](const std::string& url) { take(url); });
        const auto folder = fs::path(receiver.socketPath()).parent_path();
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(folder.parent_path(), runtime_);

        EXPECT_EQ(forwardFromAnotherProcess("org.example.App", redirect), 0);
        EXPECT_EQ(urlsAfterWaitingFor(1), std::vector<std::string>{redirect});
        EXPECT_EQ(forwardFromAnotherProcess("org.example.Other", redirect), 1) << "another app's id";
        // The refused second receiver must leave the first one's socket alone, which the next
        // forward checks.
        EXPECT_THROW(Receiver("org.example.App", [](const std::string&) {}), HandBackError)
            << "one instance listens per app";
        EXPECT_EQ(forwardFromAnotherProcess("org.example.App", redirect + "2"), 0) << "still listening";
        EXPECT_EQ(urlsAfterWaitingFor(2).back(), redirect + "2");
    }
    EXPECT_EQ(forwardFromAnotherProcess("org.example.App", redirect), 1) << "the receiver is gone";
    Receiver again("org.example.App", [this](const std::string& url) { take(url); });
    EXPECT_EQ(forwardFromAnotherProcess("org.example.App", redirect + "3"), 0);
    EXPECT_EQ(urlsAfterWaitingFor(3).back(), redirect + "3");
}

TEST_F(HandBackTest, RefusesFoldersOthersMayEnterAndIdsThatAreNoNames) {
    const auto folder = runtime_ / "viro-hand-back";
    fs::create_directory(folder);
    // Mode 0755: group and others may list and enter the folder, which both the receiver and the
    // forwarding process must refuse.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_THROW(Receiver("org.example.App", [](const std::string&) {}), HandBackError);
    EXPECT_EQ(forwardFromAnotherProcess("org.example.App", "x://y"), 1);
    // Back to 0700, so that the refusals below come from the ids and not from the folder.
    fs::permissions(folder, fs::perms::owner_all);
    for (const char* id : {"", "app", "../org.example.App", "org/example", "org.example.App\n"})
        EXPECT_THROW(Receiver(id, [](const std::string&) {}), HandBackError) << id;
    ::unsetenv("XDG_RUNTIME_DIR");
    // Without a runtime directory there is no fallback place: the constructor throws and
    // socketPath() gives an empty string.
    EXPECT_THROW(Receiver("org.example.App", [](const std::string&) {}), HandBackError);
    EXPECT_EQ(viro::hand_back::socketPath("org.example.App"), "");
}

}  // namespace
