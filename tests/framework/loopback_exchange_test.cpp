// The code exchange of a loopback answer is a network request: it must never
// hold up the host's main loop (its GUI thread, once the host installed it).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <viro/executor.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "sign_in_fixture.hpp"

namespace {

using namespace viro;

const VIROState kLoggedIn{VIROState::initialized, VIROState::loggedIn};

class SilentOpener : public URLHandler {
public:
    void open(const std::string&) override {}
    bool canOpen(const std::string&) override { return true; }
};

class LoopbackExchange : public test::SignInFixture {
protected:
    static void SetUpTestSuite() {
        test::ProviderOptions options;
        options.redirectUri = "http://127.0.0.1/cb";
        startProvider(options);
    }
    void TearDown() override {
        VIRO().cancelLogin();
        SignInFixture::TearDown();
    }
};

// A GUI host's main loop, as a thread of its own that runs what is posted.
class LoopThread : public Executor {
public:
    LoopThread() : thread_([this] { run(); }) {}
    ~LoopThread() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        cv_.notify_all();
    }
    bool runsTasksOnCurrentThread() const override { return std::this_thread::get_id() == thread_.get_id(); }
    std::thread::id id() const { return thread_.get_id(); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// The code exchange is a network request: it must never hold up the host's
// main loop, where a loopback answer would otherwise be handed over.
TEST_F(LoopbackExchange, NeverRunsOnTheMainQueue) {
    auto loop = std::make_shared<LoopThread>();
    executors::setMain(loop);
    // An opener that opens nothing: the test is the browser.
    url_handling::setHandler(std::make_shared<SilentOpener>());
    const auto& o = provider().options();
    VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", "http://127.0.0.1/cb", false);
    VIRO().requestLogin();
    for (int i = 0; i < 400 && !VIRO().signInAddress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const auto address = VIRO().signInAddress();
    ASSERT_TRUE(address);
    // The browser: signs in, then, as the relay page does, loads the answer
    // of the fragment as the query of the listener's address.
    std::string ended = app().signIn(*address);
    ended[ended.find('#')] = '?';
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(curl.get(), CURLOPT_URL, ended.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    const auto calls = delegate().waitFor(1, std::chrono::seconds(20));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, kLoggedIn);
    // The delegate hears on the thread that made the change: the exchange's.
    EXPECT_NE(calls[0].thread, loop->id()) << "the code exchange ran on the main queue";
    executors::setMain(nullptr);
}

}  // namespace
