// What a URLSession adds on top of a bare libcurl transfer, against a
// loopback HTTPS server on warm connections. Prints each figure and the
// min/median/max over 9 rounds of its ratio to the baseline measured in the
// same round (the sides' order alternating from round to round):
//   - baseline: plain libcurl, a GET on an easy handle of its own, made once
//     and reused, with only the settings any client needs (the CA, peer and
//     host verification, the same offered encodings, the same header);
//   - URLSession::data, the same GET;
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

constexpr const char* kBody = "[1,2,3]";

std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// Plain libcurl as any client would use it: its own handle, kept warm.
class BareClient {
public:
    BareClient(const std::string& url, const std::string& caFile) : curl_(curl_easy_init()) {
        headers_ = curl_slist_append(nullptr, "Authorization: Bearer benchmark");
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");  // as URLSession offers
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~BareClient() {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    void get() {
        body_.clear();
        long status = 0;
        if (curl_easy_perform(curl_) != CURLE_OK ||
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 || body_ != kBody) {
            std::fprintf(stderr, "baseline request failed (status %ld)\n", status);
            std::exit(1);
        }
    }

private:
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

void check(const viro::URLSessionResult& result, const char* what) {
    if (result.error || !result.response || result.response->statusCode != 200 || result.data != kBody) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

void sessionGet(const viro::URLSession& session, const std::string& url) {
    check(session.data(viro::URLRequest(url)), "session request");
}

void taskGet(const viro::URLSession& session, const std::string& url) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    session
        .dataTask(viro::URLRequest(url),
                  [&](viro::URLSessionResult result) {
                      check(result, "data task");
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string caFile = viro::test::TestCa::shared().caFile();
    viro::settings::set(viro::Setting::CaBundle, caFile);
    HttpsServer server;
    // With its parameter the media type is one the test server does not
    // brotli-compress: no API server compresses an 8-byte body, and the
    // encoder would dominate what is measured.
    server.on("GET", "/items", [](const RecordedRequest&) {
        return Reply{200, "application/json; charset=utf-8", kBody, {}};
    });
    server.start();
    const std::string url = "https://" + server.hostPort() + "/items";

    auto config = viro::URLSessionConfiguration::defaultConfiguration();
    config.httpAdditionalHeaders["Authorization"] = "Bearer benchmark";
    const viro::URLSession session(config);

    BareClient bare(url, caFile);
    bare.get();  // warm both connections
    sessionGet(session, url);
    taskGet(session, url);
    constexpr int kRounds = 9;
    constexpr int kPerRound = 25;
    std::vector<double> bareMedians, syncMedians, taskMedians, syncRatios, taskRatios;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> b, s, t;
        for (int i = 0; i < kPerRound; ++i) {
            if ((round + i) % 2 == 0) {
                b.push_back(timeOnce([&] { bare.get(); }));
                s.push_back(timeOnce([&] { sessionGet(session, url); }));
                t.push_back(timeOnce([&] { taskGet(session, url); }));
            } else {
                t.push_back(timeOnce([&] { taskGet(session, url); }));
                s.push_back(timeOnce([&] { sessionGet(session, url); }));
                b.push_back(timeOnce([&] { bare.get(); }));
            }
        }
        bareMedians.push_back(median(b));
        syncMedians.push_back(median(s));
        taskMedians.push_back(median(t));
        syncRatios.push_back(median(s) / median(b));
        taskRatios.push_back(median(t) / median(b));
    }
    std::printf("baseline: plain libcurl GET (warm):  median %8.1f us\n", median(bareMedians));
    std::printf("URLSession::data GET (warm):         median %8.1f us\n", median(syncMedians));
    std::printf("data task + completion (warm):       median %8.1f us\n", median(taskMedians));
    viro::bench::printSpread("ratio session / plain libcurl", syncRatios);
    viro::bench::printSpread("ratio task / plain libcurl", taskRatios);

    ReadyThread ready;
    std::vector<double> ratios;
    std::vector<double> readyMedians, handedMedians;
    for (int round = 0; round < 9; ++round) {
        std::vector<double> onReady, asTask;
        for (int i = 0; i < 40; ++i) {
            if ((round + i) % 2 == 0) {
                onReady.push_back(timeOnce([&] { ready.run([&] { sessionGet(session, url); }); }));
                asTask.push_back(timeOnce([&] { taskGet(session, url); }));
            } else {
                asTask.push_back(timeOnce([&] { taskGet(session, url); }));
                onReady.push_back(timeOnce([&] { ready.run([&] { sessionGet(session, url); }); }));
            }
        }
        readyMedians.push_back(median(onReady));
        handedMedians.push_back(median(asTask));
        ratios.push_back(median(asTask) / median(onReady));
    }
    std::printf("GET on a ready thread (warm):        median %8.1f us\n", median(readyMedians));
    std::printf("data task + completion (warm):       median %8.1f us\n", median(handedMedians));
    viro::bench::printSpread("ratio task / ready thread", ratios, "(target <= 1.5)");
    return 0;
}
