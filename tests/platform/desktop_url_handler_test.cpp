// The desktop's URL handling through the real xdg-utils, with a private set of
// XDG directories in which a test application is (or is not) registered for
// the sign-in app's scheme. The application only records its arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <viro/url_handler.hpp>

namespace {

namespace fs = std::filesystem;

// The tests change the environment of the test process itself, which the xdg tools it starts
// inherit, so handlers are looked up under root_ and not in the real user's directories. A test
// that needs a handler calls registerRecorder() first and later reads what arrived with
// received().
class DesktopUrlHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/viro-xdg-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "data/applications");
        fs::create_directories(root_ / "config");
        // The search list gets the same folder as the home entry, which leaves no system-wide
        // directory in which another handler could be found.
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"}) ::setenv(name, (root_ / "data").c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) ::setenv(name, (root_ / "config").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "", 1);
        ::setenv("DISPLAY", ":99", 1);  // xdg-open consults handlers only "with a display"; none is contacted
        ::setenv("BROWSER", "/bin/false", 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    void registerRecorder() {
        std::ofstream script(root_ / "record.sh");
        // The script writes one argument per line, so a URL split in two would show as two lines.
        // It fills got.tmp and then renames it, because received() polls for got and must not read
        // a half-written file.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (root_ / "got.tmp").string()
               << " && mv " << (root_ / "got.tmp").string() << " " << (root_ / "got").string() << "\n";
        // Closing flushes the text and drops the write handle; Linux refuses to execute a file
        // that is still open for writing.
        script.close();
        fs::permissions(root_ / "record.sh", fs::perms::owner_all);
        std::ofstream desktop(root_ / "data/applications/viro-test-lorimo.desktop");
        // %u stands for a single URL argument. The scheme is registered in lower case although the
        // tests ask for it in mixed case.
        desktop << "[Desktop Entry]\nType=Application\nName=Sign-in app\nExec=" << (root_ / "record.sh").string()
                << " %u\nMimeType=x-scheme-handler/orveklorimo;\n";
    }

    // What the recorder received, waiting a bounded time for it.
    std::string received() {
        // At most 400 waits of 50 ms, about 20 seconds. If the file never appears the result is an
        // empty string, so the caller's comparison fails instead of hanging.
        for (int i = 0; i < 400 && !fs::exists(root_ / "got"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(root_ / "got");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
};

TEST_F(DesktopUrlHandler, CanOpenAsksTheDesktopForTheSchemeHandler) {
    viro::DesktopURLHandler handler;
    // Asked before anything is registered, so the later true can only come from the recorder's
    // desktop entry.
    EXPECT_FALSE(handler.canOpen("ORVEKLorimo://"));
    registerRecorder();
    EXPECT_TRUE(handler.canOpen("ORVEKLorimo://"));
    // A scheme must begin with a letter, and a leading hyphen would look like an option to a
    // command-line tool.
    EXPECT_FALSE(handler.canOpen("-ORVEKLorimo://"));
    EXPECT_FALSE(handler.canOpen("no scheme at all"));
}

TEST_F(DesktopUrlHandler, OpenPassesTheUrlAsOneArgumentWithoutAShell) {
    registerRecorder();
    // The $( ), ; and & would each be acted on by a shell, so the text survives only if it is
    // passed on as a plain argument.
    const std::string url = "ORVEKLorimo://authorize?state=abc&x=$(touch%20pwned);echo&displayname=A%20B&isOrvek=true";
    viro::DesktopURLHandler().open(url);
    // The scheme is 11 characters long and arrives in lower case; everything after it, percent
    // escapes included, must be unchanged. The single newline at the end shows there was one
    // argument.
    EXPECT_EQ(received(), "orveklorimo" + url.substr(11) + "\n");
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(DesktopUrlHandler, TextsThatAreNoAbsoluteUrlAreNotOpened) {
    registerRecorder();
    viro::DesktopURLHandler().open("--help");
    viro::DesktopURLHandler().open("/etc/passwd");
    // There is no event to wait for when nothing should happen, so a recorder started by mistake
    // gets 300 ms to leave its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(root_ / "got"));
}

// openURL says whether xdg-open managed: a headless session (no display, the
// named browser failing) must hear "not opened" instead of nothing.
TEST_F(DesktopUrlHandler, OpenUrlReportsWhetherTheDesktopOpenedIt) {
    registerRecorder();
    struct Case {
        const char* name;
        std::string url;
        bool display;
        bool opened;
    } cases[] = {
        {"handler registered, display", "ORVEKLorimo://authorize?state=abc", true, true},
        {"no display, browser fails", "https://127.0.0.1:9/authorize?state=abc", false, false},
        {"no display, handler registered", "ORVEKLorimo://authorize?state=abc", false, false},
        {"no absolute URL", "--help", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.display) {
            ::setenv("DISPLAY", ":99", 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        std::mutex m;
        std::condition_variable cv;
        std::optional<bool> verdict;
        int calls = 0;
        // The handler is a temporary that is gone after this statement, while the callback may
        // still be on its way. The callback refers to this iteration's locals, so the loop must
        // not move on before it has run.
        viro::DesktopURLHandler().openURL(c.url, [&](bool opened) {
            std::lock_guard lock(m);
            verdict = opened;
            ++calls;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        // The predicate also covers a callback that ran before the wait began.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return verdict.has_value(); }));
        EXPECT_EQ(*verdict, c.opened);
        // The mutex is released during the pause so that a second callback could get in and raise
        // the count; holding it would hide the duplicate.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.lock();
        EXPECT_EQ(calls, 1);
    }
}

TEST(UrlHandling, HostHandlerReplacesTheDesktopAndNullRestoresIt) {
    struct Fake : viro::URLHandler {
        void open(const std::string&) override {}
        bool canOpen(const std::string&) override { return true; }
    };
    auto fake = std::make_shared<Fake>();
    viro::url_handling::setHandler(fake);
    EXPECT_EQ(viro::url_handling::handler(), fake);
    // The handler is process-wide, so this reset also keeps the fake from reaching later tests.
    viro::url_handling::setHandler(nullptr);
    EXPECT_NE(dynamic_cast<viro::DesktopURLHandler*>(viro::url_handling::handler().get()), nullptr);
}

}  // namespace
