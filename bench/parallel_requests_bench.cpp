// Parallel back-channel refreshes and bearer GETs against one loopback HTTPS
// server at 1, 4, 8, 16, 32 and 64 threads (or the counts given as
// arguments), against raw libcurl with one reused easy handle per thread,
// measured in the same run with the sides interleaved in every round and the
// side that goes first alternating from round to round. Every answer of both
// sides is checked (status 200 and the body the server sent); wrong answers
// are counted per side and printed with each thread count's figures (the
// first of each kind with its status, never its body). Prints for each thread
// count the min/median/max over the rounds of:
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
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

constexpr const char* kTokenBody = "{\"access_token\":\"a\",\"expires_in\":3600}";
constexpr const char* kItemsBody = "[1,2,3]";

// Wrong answers of each kind of request in the current thread count.
struct WrongAnswers {
    std::mutex mutex;
    std::map<std::string, int> counts;
    std::map<std::string, std::string> first;

    void add(const char* kind, long status, std::size_t bodyBytes) {
        std::lock_guard lock(mutex);
        if (counts[kind]++ == 0)
            first[kind] = (status == -1  ? std::string("transfer failed")
                           : status == 0 ? std::string("status not reported")
                                         : "status " + std::to_string(status)) +
                          ", " + std::to_string(bodyBytes) + " body bytes";
    }
    void printAndClear() {
        std::lock_guard lock(mutex);
        if (counts.empty()) {
            std::printf("  wrong answers: none\n");
        } else {
            for (const auto& [kind, count] : counts)
                std::printf("  wrong answers of %s: %d (the first: %s)\n", kind.c_str(), count, first[kind].c_str());
        }
        counts.clear();
        first.clear();
    }
};
WrongAnswers wrongAnswers;

void wrongAnswer(const char* kind, long status, const std::string& body) { wrongAnswers.add(kind, status, body.size()); }

std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The baseline: a handle per thread, made once and reused for every request.
struct RawClients {
    std::vector<CURL*> handles;
    std::vector<std::string> bodies;
    std::string caFile;
    RawClients(std::string ca, int threads)
        : handles(static_cast<std::size_t>(threads), nullptr),
          bodies(static_cast<std::size_t>(threads)),
          caFile(std::move(ca)) {}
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
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(t)]);
    }
    void perform(int t, const char* what, const char* expected) {
        CURL* h = handles[static_cast<std::size_t>(t)];
        std::string& body = bodies[static_cast<std::size_t>(t)];
        body.clear();
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK) return wrongAnswer(what, -1, body);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200 || body != expected) wrongAnswer(what, status, body);
    }
    void post(int t, const std::string& url, const std::string& body, curl_slist* headers) {
        CURL* h = handles[static_cast<std::size_t>(t)];
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
        perform(t, "raw POST", kTokenBody);
    }
    void get(int t, const std::string& url, curl_slist* headers) {
        CURL* h = handles[static_cast<std::size_t>(t)];
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // URLSession offers every encoding libcurl can decode; so does the
        // baseline, so both sides send the same GET.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        perform(t, "raw GET", kItemsBody);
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

int main(int argc, char** argv) {
    std::vector<int> threadCounts;
    for (int i = 1; i < argc; ++i) threadCounts.push_back(std::atoi(argv[i]));
    if (threadCounts.empty()) threadCounts = {1, 4, 8, 16, 32, 64};
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string ca = viro::test::TestCa::shared().caFile();
    viro::settings::set(viro::Setting::CaBundle, ca);
    HttpsServer server;
    // A kept-alive connection holds a server worker: both sides' connections
    // (one per thread each) must be served at once, or requests queue behind
    // idle connections until the server drops them.
    server.setWorkerThreads(2 * static_cast<std::size_t>(*std::max_element(threadCounts.begin(), threadCounts.end())) +
                            16);
    // Both sides' connections wait idle while the other side runs; on a
    // loaded machine a round of 64 threads can outlast the test server's
    // one-second keep-alive, and requests racing the server's close would be
    // lost on both sides. What is measured here is requests on warm
    // connections; closed connections have tests of their own.
    server.setKeepAliveTimeout(std::chrono::seconds(120));
    server.on("POST", "/token", [](const RecordedRequest&) {
        return Reply{200, "application/json", kTokenBody, {}};
    });
    // The media type with its parameter keeps the test server from brotli-
    // compressing an 8-byte body, which no API server does and which would
    // measure the server's encoder rather than the client.
    server.on("GET", "/items", [](const RecordedRequest&) {
        return Reply{200, "application/json; charset=utf-8", kItemsBody, {}};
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
    // What the library's sides got back, checked as the raw side's is.
    const auto refresh = [](int) {
        const MemoryStruct answer = _refreshToken(kCredential, "refresh-token", 1);
        const std::string body(static_cast<const char*>(answer.memory), answer.size);
        std::free(answer.memory);
        // The request core returns the answer's body and nothing else, so a
        // failed request shows as a body other than the server's.
        if (body != kTokenBody) wrongAnswer("_refreshToken", 0, body);
    };
    const auto sessionGet = [&](int) {
        const auto result = session.data(viro::URLRequest(itemsUrl));
        const long status = result.error ? -1 : result.response ? result.response->statusCode : 0;
        const std::string body = result.data.value_or("");
        if (result.error || status != 200 || body != kItemsBody) wrongAnswer("URLSession GET", status, body);
    };
    for (int threads : threadCounts) {
        RawClients raw(ca, threads);
        Spread refreshLatency, refreshThroughput, getLatency, getThroughput, refreshConnections, getConnections;
        std::vector<double> rawRefreshUs, viroRefreshUs, rawGetUs, viroGetUs;
        for (int round = -1; round < kRounds; ++round) {  // round -1 warms both sides
            const bool rawFirst = round % 2 != 0;
            Run rawRefresh, viroRefresh, rawGet, viroGet;
            double refreshConns = 0;
            double getConns = 0;
            const auto runRawRefresh = [&] {
                rawRefresh = runThreads(
                    threads, [&](int t) { raw.post(t, tokenUrl, refreshBody, basic); }, [&](int t) { raw.ensure(t); });
            };
            const auto runViroRefresh = [&] {
                server.clearRequests();
                viroRefresh = runThreads(threads, refresh);
                refreshConns = static_cast<double>(connectionsSeen(server));
            };
            const auto runRawGet = [&] { rawGet = runThreads(threads, [&](int t) { raw.get(t, itemsUrl, bearer); }); };
            const auto runViroGet = [&] {
                server.clearRequests();
                viroGet = runThreads(threads, sessionGet);
                getConns = static_cast<double>(connectionsSeen(server));
            };
            if (rawFirst) {
                runRawRefresh();
                runViroRefresh();
                runRawGet();
                runViroGet();
            } else {
                runViroRefresh();
                runRawRefresh();
                runViroGet();
                runRawGet();
            }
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
        wrongAnswers.printAndClear();
        std::fflush(stdout);
    }
    curl_slist_free_all(basic);
    curl_slist_free_all(bearer);
    return 0;
}
