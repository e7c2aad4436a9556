// Threads around the request API: cancelling a transfer from another thread,
// and distinct records performed at the same time.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <viro/http_request.h>
#include <viro/settings.hpp>

#include "support/https_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_ca.hpp"

namespace {

using viro::Setting;
using viro::test::RawHttpServer;
using viro::test::RawReply;
using viro::test::RawRequest;
using Transport = RawHttpServer::Transport;
namespace settings = viro::settings;

// Deletes through http_destroy_request, so a record is released even when an ASSERT leaves a test
// early.
struct RecordDeleter {
    void operator()(HttpRequest* request) const { http_destroy_request(request); }
};
using Record = std::unique_ptr<HttpRequest, RecordDeleter>;

// Set by the performing thread once body bytes have arrived.
struct Arrival {
    std::atomic<bool> bytesArrived{false};
};

// Runs on the performing thread from inside the transfer. userData2 carries the address of an
// Arrival as an integer, so that object has to outlive the perform. Reports with downloadNow still
// at 0 are skipped, because progress can be reported before the first body byte.
void noteArrival(HttpRequest* request) {
    if (request->downloadNow > 0)
        reinterpret_cast<Arrival*>(static_cast<std::uintptr_t>(request->userData2))->bytesArrived.store(true);
}

class HttpCancel : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(http_init());
        settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
    }
    void TearDown() override { settings::reset(Setting::CaBundle); }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpCancel, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) { return info.param == Transport::Tls ? "Https" : "Http"; });

TEST_P(HttpCancel, AnotherThreadStopsASlowDownloadAtTheNextProgressReport) {
    constexpr std::size_t kTotal = 10 * 1024 * 1024;  // minutes at this pace; only a cancel ends it early
    RawReply reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\nConnection: close\r\n\r\n"};
    reply.trickleBytes = kTotal;
    RawHttpServer server(GetParam(), [reply](const RawRequest&) { return reply; });

    // Declared before the record and the thread, and the thread is joined below, so the address
    // stored in userData2 stays valid for every report.
    Arrival arrival;
    Record record(_httpCreateRequest(server.url("/slow").c_str(), "GET", nullptr, 0, &noteArrival, 0,
                                     reinterpret_cast<std::uintptr_t>(&arrival), 0));
    ASSERT_NE(record, nullptr);
    Result result = 0;
    // The result is a plain variable: only the performer writes it, and the test reads it only
    // after join(), which orders the two accesses.
    std::thread performer([&] { result = _httpPerformRequest(record.get()); });

    // The deadline turns a server that delivers nothing into a failed expectation instead of an
    // endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!arrival.bytesArrived.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
    // and that terminates the process. Cancel and join have to run in either case.
    EXPECT_TRUE(arrival.bytesArrived.load()) << "no body bytes within 20 s";
    http_cancel_request(record.get());
    performer.join();

    EXPECT_EQ(result, result_create(33, 7, CURLE_ABORTED_BY_CALLBACK));
    EXPECT_EQ(record->cancelled, 1);
    // The status line arrived before the cancel, so the record keeps 200 although the perform
    // itself reports an abort.
    EXPECT_EQ(record->statusCode, 200);
    EXPECT_GT(record->responseSize, 0u);
    // A partial body is kept: more than 0 bytes, fewer than the 10 MiB announced, and still
    // zero-terminated behind the last byte.
    EXPECT_LT(record->responseSize, kTotal);
    EXPECT_EQ(record->response[record->responseSize], '\0');
}

// A cancel made before the perform has to survive its start: if performing cleared the flag first,
// this request would finish normally with "body".
TEST_P(HttpCancel, CancellingBeforePerformStopsAtTheFirstReport) {
    RawHttpServer server(GetParam(), [](const RawRequest&) { return viro::test::rawReply(200, "body"); });
    Record record(_httpCreateRequest(server.url().c_str(), "GET", nullptr, 0, nullptr, 0, 0, 0));
    http_cancel_request(record.get());
    EXPECT_EQ(_httpPerformRequest(record.get()), result_create(33, 7, CURLE_ABORTED_BY_CALLBACK));
    EXPECT_EQ(record->response, nullptr);
}

TEST(HttpConcurrency, DistinctRecordsPerformAtTheSameTime) {
    ASSERT_TRUE(http_init());
    settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
    viro::test::HttpsServer server;
    server.on("POST", "/echo", [](const viro::test::RecordedRequest& request) {
        return viro::test::Reply{200, "text/plain", "echo:" + request.body, {}};
    });
    server.start();

    constexpr int kThreads = 4;
    constexpr int kRequestsEach = 6;
    std::atomic<int> matching{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and lives until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequestsEach; ++i) {
                const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
                // The block is exactly as long as the text and has no terminating zero, so the
                // length passed on is the only thing that bounds it. The record takes the block
                // over.
                char* block = static_cast<char*>(std::malloc(body.size()));
                std::memcpy(block, body.data(), body.size());
                const std::string url = "https://" + server.hostPort() + "/echo";
                Record record(_httpCreateRequest(url.c_str(), "POST", block, static_cast<std::int32_t>(body.size()),
                                                 nullptr, 0, 0, 0));
                // Each body is unique, so an answer that reached the wrong record is noticed:
                // thread 2 in round 5 sends "t2-5" and accepts only "echo:t2-5".
                if (_httpPerformRequest(record.get()) == result_createSuccess(2) && record->response != nullptr &&
                    std::string(record->response) == "echo:" + body)
                    matching.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // With 4 threads and 6 requests each, all 24 answers must match; a failed perform or a foreign
    // body lowers the count.
    EXPECT_EQ(matching.load(), kThreads * kRequestsEach);
    settings::reset(Setting::CaBundle);
}

}  // namespace
