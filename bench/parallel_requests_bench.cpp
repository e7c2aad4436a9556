// Parallel back-channel refreshes and bearer GETs against one loopback HTTPS
// server at 1, 4, 8 and 16 threads, against raw libcurl with one reused easy
// handle per thread, measured in the same run with the sides interleaved in
// every round. Prints for each thread count the min/median/max over the
// rounds of:
//   - latency ratio: the round's median request time, library / raw
//     (target <= 1.5);
//   - throughput ratio: requests per second, library / raw (target >= 0.8);
//   - connections the server saw in a round of the library's requests
//     (distinct client ports). A round holds more than 100 requests, so
//     this bounds the connections per 100 requests (target <= threads + a
//     few).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <viro/openid_connect.h>
#include <viro/settings.hpp>
#include <viro/url_session.hpp>

#include "bench_timing.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace {

using viro::bench::median;
using viro::bench::microseconds;
using viro::bench::SteadyClock;
using viro::test::HttpsServer;
using viro::test::RecordedRequest;
using viro::test::Reply;

constexpr const char* kCredential = "Y2xpZW50OnNlY3JldA==";
constexpr int kRounds = 9;
constexpr int kRequestsPerRound = 240;  // split over the threads

struct Run {
    double medianLatency = 0;  // microseconds
    double perSecond = 0;
};

// Each thread makes its share of the requests through `request`, which gets
// the thread's index; every request is timed.
Run runThreads(int threads, const std::function<void(int)>& request, const std::function<void(int)>& setUp = {}) {
    const int each = std::max(1, kRequestsPerRound / threads);
    std::vector<std::vector<double>> times(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    SteadyClock::time_point start;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            if (setUp) setUp(t);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < each; ++i)
                times[static_cast<std::size_t>(t)].push_back(viro::bench::timeOnce([&] { request(t); }));
        });
    while (ready.load() < threads) std::this_thread::yield();
    start = SteadyClock::now();
    go = true;
    for (auto& thread : pool) thread.join();
    const double seconds = microseconds(SteadyClock::now() - start) / 1e6;
    std::vector<double> all;
    for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
    return Run{median(all), static_cast<double>(all.size()) / seconds};
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The baseline: a handle per thread, made once and reused for every request.
struct RawClients {
    std::vector<CURL*> handles;
    std::string caFile;
    explicit RawClients(std::string ca) : handles(16, nullptr), caFile(std::move(ca)) {}
    ~RawClients() {
        for (CURL* h : handles)
            if (h) curl_easy_cleanup(h);
    }
    void ensure(int t) {
        CURL*& h = handles[static_cast<std::size_t>(t)];
        if (h) return;
        h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    }
    void post(int t, const std::string& url, const std::string& body, curl_slist* headers) {
        CURL* h = handles[static_cast<std::size_t>(t)];
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
        if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "raw POST failed\n");
    }
    void get(int t, const std::string& url, curl_slist* headers) {
        CURL* h = handles[static_cast<std::size_t>(t)];
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // URLSession offers every encoding libcurl can decode; so does the
        // baseline, so both sides send the same GET.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "raw GET failed\n");
    }
};

struct Spread {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    void print(const char* label, const char* target) const {
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        std::printf("  %-34s min %7.3f  median %7.3f  max %7.3f   %s\n", label, *lo, median(values), *hi, target);
    }
};

std::size_t connectionsSeen(const HttpsServer& server) {
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.remotePort);
    return ports.size();
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string ca = viro::test::TestCa::shared().caFile();
    viro::settings::set(viro::Setting::CaBundle, ca);
    HttpsServer server;
    server.setWorkerThreads(48);
    server.on("POST", "/token", [](const RecordedRequest&) {
        return Reply{200, "application/json", "{\"access_token\":\"a\",\"expires_in\":3600}", {}};
    });
    // The media type with its parameter keeps the test server from brotli-
    // compressing an 8-byte body, which no API server does and which would
    // measure the server's encoder rather than the client.
    server.on("GET", "/items", [](const RecordedRequest&) {
        return Reply{200, "application/json; charset=utf-8", "[1,2,3]", {}};
    });
    server.start();
    viro::settings::set(viro::Setting::ApiHost, server.hostPort());
    const std::string tokenUrl = "https://" + server.hostPort() + "/token";
    const std::string itemsUrl = "https://" + server.hostPort() + "/items";

    curl_slist* basic = curl_slist_append(nullptr, (std::string("Authorization: Basic ") + kCredential).c_str());
    curl_slist* bearer = curl_slist_append(nullptr, "Authorization: Bearer benchmark");
    const std::string refreshBody = "grant_type=refresh_token&refresh_token=refresh-token";

    auto config = viro::URLSessionConfiguration::defaultConfiguration();
    config.httpAdditionalHeaders["Authorization"] = "Bearer benchmark";
    const viro::URLSession session(config);

    std::printf("%d rounds, %d requests per round split over the threads; ratios library / raw libcurl\n", kRounds,
                kRequestsPerRound);
    for (int threads : {1, 4, 8, 16}) {
        RawClients raw(ca);
        Spread refreshLatency, refreshThroughput, getLatency, getThroughput, refreshConnections, getConnections;
        std::vector<double> rawRefreshUs, viroRefreshUs, rawGetUs, viroGetUs;
        for (int round = -1; round < kRounds; ++round) {  // round -1 warms both sides
            const Run rawRefresh = runThreads(
                threads, [&](int t) { raw.post(t, tokenUrl, refreshBody, basic); }, [&](int t) { raw.ensure(t); });
            server.clearRequests();
            const Run viroRefresh =
                runThreads(threads, [](int) { std::free(_refreshToken(kCredential, "refresh-token", 1).memory); });
            const auto refreshConns = static_cast<double>(connectionsSeen(server));
            const Run rawGet = runThreads(threads, [&](int t) { raw.get(t, itemsUrl, bearer); });
            server.clearRequests();
            const Run viroGet = runThreads(threads, [&](int) {
                if (session.data(viro::URLRequest(itemsUrl)).error) std::fprintf(stderr, "session GET failed\n");
            });
            const auto getConns = static_cast<double>(connectionsSeen(server));
            if (round < 0) continue;
            refreshLatency.add(viroRefresh.medianLatency / rawRefresh.medianLatency);
            refreshThroughput.add(viroRefresh.perSecond / rawRefresh.perSecond);
            getLatency.add(viroGet.medianLatency / rawGet.medianLatency);
            getThroughput.add(viroGet.perSecond / rawGet.perSecond);
            refreshConnections.add(refreshConns);
            getConnections.add(getConns);
            rawRefreshUs.push_back(rawRefresh.medianLatency);
            viroRefreshUs.push_back(viroRefresh.medianLatency);
            rawGetUs.push_back(rawGet.medianLatency);
            viroGetUs.push_back(viroGet.medianLatency);
        }
        std::printf("%d thread(s): median latency raw refresh %.0f us, _refreshToken %.0f us, raw GET %.0f us, "
                    "URLSession GET %.0f us\n",
                    threads, median(rawRefreshUs), median(viroRefreshUs), median(rawGetUs), median(viroGetUs));
        refreshLatency.print("refresh latency ratio", "(target <= 1.5)");
        refreshThroughput.print("refresh throughput ratio", "(target >= 0.8)");
        getLatency.print("bearer GET latency ratio", "(target <= 1.5)");
        getThroughput.print("bearer GET throughput ratio", "(target >= 0.8)");
        refreshConnections.print("refresh connections per round", "(target <= threads + a few)");
        getConnections.print("bearer GET connections per round", "(target <= threads + a few)");
    }
    curl_slist_free_all(basic);
    curl_slist_free_all(bearer);
    return 0;
}
