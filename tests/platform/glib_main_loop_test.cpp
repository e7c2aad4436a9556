// The GLib main-loop adapter on a real GMainLoop. Its header comes first: it
// must compile on its own, given GLib's include paths.
#include <viro/glib_main_loop.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <viro/hand_back.hpp>

#include "platform/queue.hpp"

namespace viro::test {
namespace {

struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct SourceUnref {
    void operator()(GSource* source) const { g_source_unref(source); }
};
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceUnref>;

// A GLib loop on a context of its own, run by the test's thread as a host's
// main thread runs its loop. A watchdog ends a run that nothing else ends,
// so a task that never arrives fails the test instead of hanging it.
class GlibLoop {
public:
    GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

    GMainContext* context() const { return context_.get(); }

    // Runs the loop until quit() or the watchdog; false when the watchdog
    // ended it.
    bool run() {
        watchdogFired_ = false;
        SourcePtr watchdog(g_timeout_source_new_seconds(30));
        g_source_set_callback(watchdog.get(), &GlibLoop::onWatchdog, this, nullptr);
        g_source_attach(watchdog.get(), context_.get());
        g_main_loop_run(loop_.get());
        g_source_destroy(watchdog.get());
        return !watchdogFired_;
    }

    void quit() { g_main_loop_quit(loop_.get()); }

    // Runs what is ready now without blocking.
    void iterate() {
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
    }

private:
    static gboolean onWatchdog(gpointer self) {
        static_cast<GlibLoop*>(self)->watchdogFired_ = true;
        static_cast<GlibLoop*>(self)->quit();
        return G_SOURCE_REMOVE;
    }

    ContextPtr context_;
    LoopPtr loop_;
    bool watchdogFired_ = false;
};

// Installs the adapter as the main executor for one test and returns to the
// library's own loop afterwards.
class GlibMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { executor = executors::setGlibMain(loop.context()); }
    void TearDown() override { executors::setMain(nullptr); }

    GlibLoop loop;
    std::shared_ptr<GlibMainContextExecutor> executor;
};

// The library's main-queue work, posted from another thread while the loop
// sleeps in poll, wakes the loop and runs on its thread in the order posted.
// Work posted from inside a task runs after it, never inside it.
TEST_F(GlibMainLoopTest, MainQueueWorkFromAnotherThreadRunsOnTheLoopInOrder) {
    EXPECT_EQ(executors::main(), executor);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    bool current = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            platform::mainQueue().async([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                current = current && platform::mainQueue().isCurrent();
            });
        platform::mainQueue().async([&] {
            platform::mainQueue().async([&] {
                order.push_back(101);
                loop.quit();
            });
            order.push_back(100);
        });
    });
    const bool ended = loop.run();
    poster.join();
    ASSERT_TRUE(ended) << "the posts did not wake the loop";
    std::vector<int> expected;
    for (int i = 0; i <= 101; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(threads, std::vector<std::thread::id>(100, std::this_thread::get_id()));
    EXPECT_TRUE(current);
}

// The executor owns the loop's thread only while the loop runs: a blocking
// submission from a loop task runs in place, and one from elsewhere waits
// for the loop instead of running beside it.
TEST_F(GlibMainLoopTest, TheLoopsThreadIsTheOneRunningIt) {
    EXPECT_FALSE(executor->runsTasksOnCurrentThread()) << "nobody runs the loop yet";
    bool inPlace = false;
    std::thread::id syncRanOn;
    std::thread other([&] {
        EXPECT_FALSE(executor->runsTasksOnCurrentThread());
        platform::mainQueue().sync([&] { syncRanOn = std::this_thread::get_id(); });
        platform::mainQueue().async([&] {
            // Asked first: a blocking submission that waited for its own
            // thread would hang the loop for good.
            if (executor->runsTasksOnCurrentThread()) platform::mainQueue().sync([&] { inPlace = true; });
            loop.quit();
        });
    });
    ASSERT_TRUE(loop.run());
    other.join();
    EXPECT_EQ(syncRanOn, std::this_thread::get_id());
    EXPECT_TRUE(inPlace);
    EXPECT_FALSE(executor->runsTasksOnCurrentThread()) << "the loop has stopped";
}

// A redirect URL handed back by a second process of the app reaches its
// callback on the host's loop, through the library's own listener thread.
TEST_F(GlibMainLoopTest, AHandedBackURLArrivesOnTheLoop) {
    char pattern[] = "/tmp/viro-glib-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string runtime = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string oldRuntime = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    std::string received;
    std::thread::id ranOn;
    {
        hand_back::Receiver receiver("org.example.GlibHost", [&](const std::string& url) {
            received = url;
            ranOn = std::this_thread::get_id();
            loop.quit();
        });
        bool forwarded = false;
        std::thread second(
            [&] { forwarded = hand_back::forward("org.example.GlibHost", "org.example.app://signin#code=x"); });
        EXPECT_TRUE(loop.run()) << "the URL never reached the loop";
        second.join();
        EXPECT_TRUE(forwarded);
    }
    if (old)
        ::setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);

    EXPECT_EQ(received, "org.example.app://signin#code=x");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Letting go of the adapter loses and repeats nothing: work it accepted runs
// once when the loop next turns, after the library has gone back to its own
// loop; work still waiting when the context itself goes is released, not
// run. Each task holds a token, so a task run twice, never freed or freed
// early shows in the token's count.
TEST(GlibMainLoop, ReleasingTheAdapterKeepsOrReleasesWhatItAccepted) {
    for (const bool contextStays : {true, false}) {
        SCOPED_TRACE(contextStays ? "the context is iterated again" : "the context is released");
        auto loop = std::make_unique<GlibLoop>();
        auto token = std::make_shared<int>(0);
        {
            auto executor = executors::setGlibMain(loop->context());
            executor->post([token] { ++*token; });
            executor->post([token] { ++*token; });
            executors::setMain(nullptr);
        }
        EXPECT_FALSE(platform::mainQueue().isCurrent());
        EXPECT_EQ(token.use_count(), 3) << "the waiting tasks were dropped with the adapter";
        if (contextStays) {
            loop->iterate();
            EXPECT_EQ(*token, 2);
            loop->iterate();
            EXPECT_EQ(*token, 2);
        }
        loop.reset();
        EXPECT_EQ(token.use_count(), 1);
        if (!contextStays) {
            EXPECT_EQ(*token, 0);
        }
    }
}

}  // namespace
}  // namespace viro::test
