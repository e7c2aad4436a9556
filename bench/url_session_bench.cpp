// What a URLSession adds on top of a bare libcurl transfer, against a
// loopback HTTPS server on warm connections. Prints each figure and its ratio
// to the baseline measured in the same run:
//   - baseline: a GET on a shared easy handle with the library's transport
//     settings and nothing else;
//   - URLSession::data, the same GET with one additional header;
//   - a data task with its completion awaited (adds a thread hand-over),
//     also against the same URLSession::data GET handed to a thread that is
//     already running (target <= 1.5), min/median/max over 9 rounds.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <viro/settings.hpp>
#include <viro/url_session.hpp>

#include "bench_timing.hpp"
#include "core/curl_support.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace {

using Clock = viro::bench::SteadyClock;
using viro::bench::median;
using viro::bench::microseconds;
using viro::bench::timeOnce;
using viro::test::HttpsServer;
using viro::test::RecordedRequest;
using viro::test::Reply;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void bareGet(const std::string& url) {
    auto curl = viro::core::newSharedEasyHandle();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");  // as URLSession offers
    if (curl_easy_perform(curl.get()) != CURLE_OK) std::fprintf(stderr, "baseline request failed\n");
}

void sessionGet(const viro::URLSession& session, const std::string& url) {
    if (session.data(viro::URLRequest(url)).error) std::fprintf(stderr, "session request failed\n");
}

void taskGet(const viro::URLSession& session, const std::string& url) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    session
        .dataTask(viro::URLRequest(url),
                  [&](viro::URLSessionResult) {
                      std::lock_guard lock(mutex);
                      finished = true;
                      done.notify_one();
                  })
        .resume();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
}

// A thread that is already running and waits for work, the cheapest
// hand-over a data task could hope for.
class ReadyThread {
public:
    ReadyThread() : thread_([this] { loop(); }) {}
    ~ReadyThread() {
        run(nullptr);
        thread_.join();
    }
    // Runs `work` there and returns once it is done; empty work stops it.
    void run(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        work_ = std::move(work);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !pending_; });
    }

private:
    void loop() {
        for (;;) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return pending_; });
            auto work = std::move(work_);
            lock.unlock();
            if (work) work();
            lock.lock();
            pending_ = false;
            changed_.notify_all();
            if (!work) return;
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> work_;
    bool pending_ = false;
    std::thread thread_;
};

}  // namespace

int main() {
    viro::settings::set(viro::Setting::CaBundle, viro::test::TestCa::shared().caFile());
    HttpsServer server;
    // With its parameter the media type is one the test server does not
    // brotli-compress: no API server compresses an 8-byte body, and the
    // encoder would dominate what is measured.
    server.on("GET", "/items", [](const RecordedRequest&) {
        return Reply{200, "application/json; charset=utf-8", "[1,2,3]", {}};
    });
    server.start();
    const std::string url = "https://" + server.hostPort() + "/items";

    auto config = viro::URLSessionConfiguration::defaultConfiguration();
    config.httpAdditionalHeaders["Authorization"] = "Bearer benchmark";
    const viro::URLSession session(config);

    bareGet(url);  // warm the shared connection
    constexpr int kRounds = 200;
    std::vector<double> bare, sync, task;
    for (int i = 0; i < kRounds; ++i) {
        bare.push_back(timeOnce([&] { bareGet(url); }));
        sync.push_back(timeOnce([&] { sessionGet(session, url); }));
        task.push_back(timeOnce([&] { taskGet(session, url); }));
    }
    std::printf("baseline: bare curl GET (warm):      median %8.1f us\n", median(bare));
    std::printf("URLSession::data GET (warm):         median %8.1f us\n", median(sync));
    std::printf("data task + completion (warm):       median %8.1f us\n", median(task));
    std::printf("ratio session / baseline:            %.3f\n", median(sync) / median(bare));
    std::printf("ratio task / baseline:               %.3f\n", median(task) / median(bare));

    ReadyThread ready;
    std::vector<double> ratios;
    std::vector<double> readyMedians, taskMedians;
    for (int round = 0; round < 9; ++round) {
        std::vector<double> onReady, asTask;
        for (int i = 0; i < 40; ++i) {
            onReady.push_back(timeOnce([&] { ready.run([&] { sessionGet(session, url); }); }));
            asTask.push_back(timeOnce([&] { taskGet(session, url); }));
        }
        readyMedians.push_back(median(onReady));
        taskMedians.push_back(median(asTask));
        ratios.push_back(median(asTask) / median(onReady));
    }
    std::printf("GET on a ready thread (warm):        median %8.1f us\n", median(readyMedians));
    std::printf("data task + completion (warm):       median %8.1f us\n", median(taskMedians));
    std::printf("ratio task / ready thread:           min %.3f  median %.3f  max %.3f   (target <= 1.5)\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
