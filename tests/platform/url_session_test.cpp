// URLSession against real HTTPS servers on 127.0.0.1 whose certificates come
// from a CA made at test time.
#include <viro/settings.hpp>
#include <viro/url_session.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/https_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using viro::HTTPURLResponse;
using viro::Setting;
using viro::URLError;
using viro::URLErrorCode;
using viro::URLRequest;
using viro::URLSession;
using viro::URLSessionConfiguration;
using viro::URLSessionResult;
using viro::test::HttpsServer;
using viro::test::RecordedRequest;
using viro::test::Reply;
namespace settings = viro::settings;

constexpr const char* kBearer = "Bearer tok+en/with=odd&chars";

HttpsServer::Handler answer(int status, std::string body, std::string type = "text/plain") {
    return [=](const RecordedRequest&) { return Reply{status, type, body, {}}; };
}

class URLSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
        server_.on("GET", "/items", answer(200, "[1,2]", "application/json"));
        server_.on("GET", "/missing", answer(404, "nope"));
        server_.on("GET", "/broken", answer(500, ""));
        server_.on("POST", "/items", [](const RecordedRequest& r) { return Reply{201, "text/plain", r.body, {}}; });
        server_.on("PUT", "/items", [](const RecordedRequest& r) { return Reply{200, "text/plain", r.method, {}}; });
        server_.on("GET", "/binary", answer(200, std::string("\xFF\x00\xFE", 3), "application/octet-stream"));
        server_.on("GET", "/cookie", answer(200, "c"));
        server_.addReplyHeaders("GET", "/cookie", {{"Set-Cookie", "session=SECRETCOOKIE"}, {"X-Multi", "a"},
                                                   {"X-Multi", "b"}});
        server_.start();
    }

    void TearDown() override {
        for (auto key : {Setting::CaBundle, Setting::ConnectTimeoutMs, Setting::TotalTimeoutMs}) settings::reset(key);
    }

    std::string url(const std::string& path) const { return "https://" + server_.hostPort() + path; }

    static URLSession bearerSession() {
        URLSessionConfiguration config = URLSessionConfiguration::defaultConfiguration();
        config.httpAdditionalHeaders["Authorization"] = kBearer;
        return URLSession(config);
    }

    HttpsServer server_;
};

TEST_F(URLSessionTest, DefaultConfigurationAddsNothingAndTakesTheTotalTimeOutSetting) {
    settings::set(Setting::TotalTimeoutMs, "12345");
    const auto config = URLSessionConfiguration::defaultConfiguration();
    EXPECT_TRUE(config.httpAdditionalHeaders.empty());
    EXPECT_EQ(config.timeoutIntervalForResource, 12345ms);
    EXPECT_EQ(URLRequest("https://h/").timeoutInterval, 60s);
    EXPECT_EQ(URLRequest("https://h/").httpMethod, "GET");

    const auto result = URLSession().data(URLRequest(url("/items")));
    ASSERT_FALSE(result.error) << result.error->description();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headerCount("Authorization"), 0u);
}

TEST_F(URLSessionTest, EveryRequestCarriesTheAdditionalHeadersOnce) {
    const URLSession session = bearerSession();
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(session.data(URLRequest(url("/items"))).error);
    for (const auto& r : server_.requests()) {
        EXPECT_EQ(r.headerCount("Authorization"), 1u);
        EXPECT_EQ(r.header("Authorization"), kBearer);
    }
    // A field of the request replaces the session's one of the same name,
    // whatever its case.
    URLRequest request(url("/items"));
    request.allHTTPHeaderFields["authorization"] = "Bearer other";
    server_.clearRequests();
    ASSERT_FALSE(session.data(request).error);
    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), "Bearer other");
}

TEST_F(URLSessionTest, ResponsesCarryStatusHeadersAndBodyWhateverTheStatus) {
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/items", 200, "[1,2]"},
        {"/missing", 404, "nope"},
        {"/broken", 500, ""},
        {"/binary", 200, std::string("\xFF\x00\xFE", 3)},
        {"/unrouted", 404, ""},
    };
    const URLSession session;
    for (const auto& c : cases) {
        const URLSessionResult result = session.data(URLRequest(url(c.path)));
        ASSERT_FALSE(result.error) << c.path << ": " << result.error->description();
        ASSERT_TRUE(result.response && result.data) << c.path;
        EXPECT_EQ(result.response->statusCode, c.status) << c.path;
        EXPECT_EQ(*result.data, c.body) << c.path;
        EXPECT_EQ(result.response->url, url(c.path));
    }
    const auto json = session.data(URLRequest(url("/items")));
    EXPECT_EQ(json.response->value("content-type"), "application/json");
    EXPECT_TRUE(json.response->value("Content-Length"));
    EXPECT_FALSE(json.response->value("X-Absent"));
}

TEST_F(URLSessionTest, SendsMethodAndBody) {
    URLRequest post(url("/items"));
    post.httpMethod = "POST";
    post.httpBody = std::string(3000, 'x') + "&a=b";  // long enough for curl to consider 100-continue
    post.allHTTPHeaderFields["Content-Type"] = "text/plain";
    const auto created = URLSession().data(post);
    ASSERT_FALSE(created.error) << created.error->description();
    EXPECT_EQ(created.response->statusCode, 201);
    EXPECT_EQ(*created.data, post.httpBody);

    URLRequest put(url("/items"));
    put.httpMethod = "PUT";
    put.httpBody = "{}";
    EXPECT_EQ(URLSession().data(put).data, "PUT");
}

// Transfer handles are lent out again after use: the bearer, method and body
// of one session's request must not reach the next request, made by another
// session on the same thread.
TEST_F(URLSessionTest, NothingOfARequestReachesTheNextOne) {
    URLRequest put(url("/items"));
    put.httpMethod = "PUT";
    put.httpBody = "{\"a\":1}";
    put.allHTTPHeaderFields["X-Only-First"] = "1";
    ASSERT_FALSE(bearerSession().data(put).error);
    const auto next = URLSession().data(URLRequest(url("/items")));
    ASSERT_FALSE(next.error) << next.error->description();
    EXPECT_EQ(next.data, "[1,2]");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].headerCount("Authorization"), 0u);
    EXPECT_EQ(requests[1].headerCount("X-Only-First"), 0u);
}

TEST_F(URLSessionTest, RequestsThatCannotBeSentAsGivenFailBeforeAnyTraffic) {
    struct Case {
        const char* name;
        URLRequest request;
        URLErrorCode code;
    };
    URLRequest splitValue(url("/items"));
    splitValue.allHTTPHeaderFields["X-Injected"] = "a\r\nAuthorization: Bearer stolen";
    URLRequest badName(url("/items"));
    badName.allHTTPHeaderFields["Bad Name"] = "v";
    URLRequest badMethod(url("/items"));
    badMethod.httpMethod = "GET /other HTTP/1.1\r\n";
    const Case cases[] = {
        {"line break in a value", splitValue, URLErrorCode::badRequest},
        {"space in a name", badName, URLErrorCode::badRequest},
        {"method with spaces", badMethod, URLErrorCode::badRequest},
        {"plain http", URLRequest("http://" + server_.hostPort() + "/items"), URLErrorCode::unsupportedURL},
        {"other scheme", URLRequest("file:///etc/passwd"), URLErrorCode::unsupportedURL},
        {"no URL at all", URLRequest(""), URLErrorCode::badURL},
    };
    for (const auto& c : cases) {
        const auto result = URLSession().data(c.request);
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_EQ(result.error->code, c.code) << c.name << ": " << result.error->description();
        EXPECT_FALSE(result.response) << c.name;
        EXPECT_FALSE(result.data) << c.name;
        EXPECT_EQ(result.error->description().find("stolen"), std::string::npos);
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(URLSessionTest, TransportFailuresAreErrorsWithoutResponse) {
    HttpsServer rogue(HttpsServer::Certificate::SelfSigned);
    rogue.on("GET", "/items", answer(200, "should not be read"));
    rogue.start();
    viro::test::SilentServer silent;
    URLRequest hanging("https://127.0.0.1:" + std::to_string(silent.port()) + "/x", 300ms);
    struct Case {
        const char* name;
        URLRequest request;
        URLErrorCode code;
    };
    const Case cases[] = {
        {"refused", URLRequest("https://127.0.0.1:" + std::to_string(viro::test::refusedPort()) + "/x"),
         URLErrorCode::cannotConnectToHost},
        {"untrusted certificate", URLRequest("https://" + rogue.hostPort() + "/items"),
         URLErrorCode::serverCertificateUntrusted},
        {"silent peer", hanging, URLErrorCode::timedOut},
    };
    const URLSession session = bearerSession();
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = session.data(c.request);
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_EQ(result.error->code, c.code) << c.name << ": " << result.error->description();
        EXPECT_FALSE(result.response) << c.name;
        EXPECT_FALSE(result.data) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
        EXPECT_EQ(result.error->description().find("tok+en"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(URLSessionTest, AnOversizedBodyIsRefused) {
    server_.on("GET", "/big", answer(200, std::string(100000, 'b')));
    URLSessionConfiguration config = URLSessionConfiguration::defaultConfiguration();
    config.maximumResponseBytes = 99999;
    auto result = URLSession(config).data(URLRequest(url("/big")));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, URLErrorCode::dataLengthExceedsMaximum);
    config.maximumResponseBytes = 100000;
    result = URLSession(config).data(URLRequest(url("/big")));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.data->size(), 100000u);
}

TEST_F(URLSessionTest, RedirectsAreFollowedWithoutTakingTheBearerToAnotherPeer) {
    HttpsServer other;
    other.on("GET", "/landed", answer(200, "landed"));
    other.start();
    server_.on("GET", "/away", answer(302, ""));
    server_.addReplyHeaders("GET", "/away", {{"Location", "https://" + other.hostPort() + "/landed"}});
    server_.on("GET", "/here", answer(301, ""));
    server_.addReplyHeaders("GET", "/here", {{"Location", "/items"}});
    server_.on("GET", "/downgrade", answer(302, ""));
    server_.addReplyHeaders("GET", "/downgrade", {{"Location", "http://" + other.hostPort() + "/landed"}});

    const URLSession session = bearerSession();
    auto result = session.data(URLRequest(url("/here")));
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(*result.data, "[1,2]");
    EXPECT_EQ(result.response->url, url("/items"));
    EXPECT_EQ(server_.requests().back().header("Authorization"), kBearer);

    result = session.data(URLRequest(url("/away")));
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(*result.data, "landed");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].headerCount("Authorization"), 0u);

    result = session.data(URLRequest(url("/downgrade")));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, URLErrorCode::unsupportedURL);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(URLSessionTest, DescriptionsShowNoCookieQueryOrCredentials) {
    const auto result = URLSession().data(URLRequest(url("/cookie?token=QUERYSECRET")));
    ASSERT_FALSE(result.error);
    const std::string text = result.response->description();
    EXPECT_EQ(text.find("SECRETCOOKIE"), std::string::npos) << text;
    EXPECT_EQ(text.find("QUERYSECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("Set-Cookie: <masked>"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Multi: a, b"), std::string::npos) << text;
    EXPECT_NE(text.find("Status Code: 200"), std::string::npos) << text;
    EXPECT_NE(text.find("URL: " + url("/cookie") + " "), std::string::npos) << text;

    const URLError error{URLErrorCode::timedOut, "https://h/p", "Timeout was reached"};
    EXPECT_EQ(error.description(), "URLError(timedOut): The request timed out. [Timeout was reached] URL: https://h/p");
    const auto refused = URLSession().data(
        URLRequest("https://user:PASSWORD@127.0.0.1:" + std::to_string(viro::test::refusedPort()) + "/p?k=QS#f"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->failingURL.find("PASSWORD"), std::string::npos) << refused.error->failingURL;
    EXPECT_EQ(refused.error->failingURL.find("QS"), std::string::npos) << refused.error->failingURL;
}

// Waits, within bounds, for the completion of a task.
class Completion {
public:
    viro::URLSessionCompletionHandler handler() {
        return [this](URLSessionResult result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return results_.size() >= count; });
    }
    std::vector<URLSessionResult> results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<URLSessionResult> results_;
    std::vector<std::thread::id> threads_;
};

TEST_F(URLSessionTest, TasksCompleteOnceOnABackgroundThreadAfterResume) {
    Completion done;
    auto task = bearerSession().dataTask(URLRequest(url("/items")), done.handler());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server_.requests().empty()) << "sent before resume";
    task.resume();
    task.resume();
    ASSERT_TRUE(done.waitFor(1));
    std::this_thread::sleep_for(50ms);
    const auto results = done.results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].error);
    EXPECT_EQ(*results[0].data, "[1,2]");
    EXPECT_NE(done.threads()[0], std::this_thread::get_id());
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].header("Authorization"), kBearer);
}

TEST_F(URLSessionTest, ManyTasksAtOnceEachCompleteWithTheirOwnAnswer) {
    server_.on("GET", "/echo", [](const RecordedRequest& r) { return Reply{200, "text/plain", r.header("X-N"), {}}; });
    Completion done;
    constexpr int kTasks = 12;
    {
        const URLSession session = bearerSession();  // gone before the tasks end
        for (int i = 0; i < kTasks; ++i) {
            URLRequest request(url("/echo"));
            request.allHTTPHeaderFields["X-N"] = std::to_string(i);
            session.dataTask(request, done.handler()).resume();
        }
    }
    ASSERT_TRUE(done.waitFor(kTasks));
    std::vector<std::string> bodies;
    for (const auto& r : done.results()) {
        ASSERT_FALSE(r.error) << r.error->description();
        bodies.push_back(*r.data);
    }
    std::sort(bodies.begin(), bodies.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kTasks; ++i) expected.push_back(std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
}

TEST_F(URLSessionTest, CancelEndsAHangingTaskWithACancelledError) {
    viro::test::SilentServer silent;
    Completion done;
    auto task = URLSession().dataTask(URLRequest("https://127.0.0.1:" + std::to_string(silent.port()) + "/x"),
                                      done.handler());
    task.resume();
    std::this_thread::sleep_for(100ms);
    const auto cancelledAt = std::chrono::steady_clock::now();
    task.cancel();
    ASSERT_TRUE(done.waitFor(1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
    const auto result = done.results()[0];
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, URLErrorCode::cancelled);
    task.cancel();  // after completion: nothing happens
}

TEST_F(URLSessionTest, ACompletionMayStartTheNextTask) {
    Completion done;
    const URLSession session;
    const std::string second = url("/missing");
    session
        .dataTask(URLRequest(url("/items")),
                  [&, handler = done.handler()](URLSessionResult first) {
                      handler(std::move(first));
                      session.dataTask(URLRequest(second), handler).resume();
                  })
        .resume();
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.results()[1].response->statusCode, 404);
}

// Transfers run on kept workers: a completion that blocks until a task it
// started has completed must still see that task run, or the two would wait
// for each other forever.
TEST_F(URLSessionTest, ACompletionMayWaitForATaskItStarted) {
    const URLSession session;
    std::promise<bool> outerDone;
    session
        .dataTask(URLRequest(url("/items")),
                  [&](URLSessionResult) {
                      std::promise<int> inner;
                      session
                          .dataTask(URLRequest(url("/missing")),
                                    [&](URLSessionResult r) { inner.set_value(r.response ? r.response->statusCode : 0); })
                          .resume();
                      auto status = inner.get_future();
                      const bool finished = status.wait_for(20s) == std::future_status::ready;
                      outerDone.set_value(finished && status.get() == 404);
                  })
        .resume();
    auto outer = outerDone.get_future();
    ASSERT_EQ(outer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(outer.get());
}

// A completion that throws must not cost later tasks their worker.
TEST_F(URLSessionTest, TasksStillCompleteAfterACompletionThrew) {
    const URLSession session;
    Completion done;
    for (int i = 0; i < 4; ++i)
        session.dataTask(URLRequest(url("/items")), [](URLSessionResult) { throw std::runtime_error("boom"); }).resume();
    for (int i = 0; i < 4; ++i) session.dataTask(URLRequest(url("/items")), done.handler()).resume();
    ASSERT_TRUE(done.waitFor(4));
    for (const auto& r : done.results()) EXPECT_FALSE(r.error);
}

// Parallel requests share the connection pool: each thread keeps using a
// connection of its own instead of the pool evicting them, so the server sees
// about as many connections as there are threads, not one per request.
TEST_F(URLSessionTest, ParallelRequestsReuseAConnectionPerThread) {
    HttpsServer server;
    server.setWorkerThreads(32);
    server.on("GET", "/p", answer(200, "ok"));
    server.start();
    const std::string target = "https://" + server.hostPort() + "/p";
    constexpr int kThreads = 12;
    constexpr int kRequestsEach = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    const URLSession session = bearerSession();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRequestsEach; ++i)
                if (session.data(URLRequest(target)).error) ++failures;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kRequestsEach));
    std::set<int> ports;
    for (const auto& r : requests) ports.insert(r.remotePort);
    // The server closes idle connections after a second; a few more than the
    // threads leaves room for that on a slow machine.
    EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads + 4));
}

// A server may drop a kept connection just as the next request goes out on
// it. A GET or HEAD it never answered is sent once more on a new connection;
// anything else (a token request may already have rotated the token) reports
// the loss instead of sending the request twice. libcurl itself resends a
// request the server dropped after reading it (closed or reset), a body too;
// the body is what the library refuses to hand it again. (The library's own
// retry is for a send that fails on a connection dropped just before it, a
// moment no test server can time.)
TEST_F(URLSessionTest, ARequestLostOnADroppedKeptConnectionIsRetriedOnlyWhenRepeatable) {
    using HangUp = viro::test::RawReply::HangUp;
    struct Case {
        const char* method;
        HangUp drop;
        bool repeated;
    };
    for (const Case c : {Case{"GET", HangUp::Reset, true}, Case{"HEAD", HangUp::Reset, true},
                         Case{"GET", HangUp::Close, true}, Case{"POST", HangUp::Close, false},
                         Case{"PUT", HangUp::Close, false}, Case{"POST", HangUp::Reset, false}}) {
        SCOPED_TRACE(std::string(c.method) + (c.drop == HangUp::Reset ? ", reset" : ", close"));
        std::atomic<int> seen{0};
        viro::test::RawHttpServer server(viro::test::RawHttpServer::Transport::Tls, [&](const viro::test::RawRequest&) {
            const int n = ++seen;
            viro::test::RawReply reply;
            if (n == 1) {  // answered and kept, so the client pools the connection
                reply.bytes = "HTTP/1.1 200 Test\r\nContent-Length: 2\r\n\r\nok";
                reply.keepOpen = true;
            } else if (n == 2) {
                reply.hangUp = c.drop;
            } else {
                reply = viro::test::rawReply(200, "again");
            }
            return reply;
        });
        const URLSession session;
        ASSERT_FALSE(session.data(URLRequest(server.url("/first"))).error);
        URLRequest second(server.url("/second"));
        second.httpMethod = c.method;
        if (!c.repeated) second.httpBody = "grant_type=refresh_token";
        const auto result = session.data(second);
        const auto requests = server.requests();
        if (c.repeated) {
            EXPECT_FALSE(result.error) << result.error->reason;
            ASSERT_TRUE(result.response);
            EXPECT_EQ(result.response->statusCode, 200);
            EXPECT_EQ(requests.size(), 3u);
        } else {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->code, URLErrorCode::networkConnectionLost);
            EXPECT_EQ(requests.size(), 2u) << "sent once";
        }
    }
}

// Pooled connections stay with their peer: while connections to one server
// are kept, a server on another port with a certificate the CA does not
// vouch for is still refused, and each server only sees its own requests.
TEST_F(URLSessionTest, PooledConnectionsAreNeverTakenToAnotherPeer) {
    HttpsServer other;
    other.on("GET", "/items", answer(200, "other"));
    other.start();
    HttpsServer rogue(HttpsServer::Certificate::SelfSigned);
    rogue.on("GET", "/items", answer(200, "rogue"));
    rogue.start();
    const URLSession session = bearerSession();
    for (int i = 0; i < 3; ++i) {
        const auto mine = session.data(URLRequest(url("/items")));
        ASSERT_FALSE(mine.error);
        EXPECT_EQ(*mine.data, "[1,2]");
        const auto theirs = session.data(URLRequest("https://" + other.hostPort() + "/items"));
        ASSERT_FALSE(theirs.error);
        EXPECT_EQ(*theirs.data, "other");
        const auto refused = session.data(URLRequest("https://" + rogue.hostPort() + "/items"));
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->code, URLErrorCode::serverCertificateUntrusted);
    }
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(other.requests().size(), 3u);
    EXPECT_TRUE(rogue.requests().empty());
}

// A connection made while the CA bundle trusted its server is not reused
// once the setting names a bundle that does not: the request fails
// verification instead of riding the old connection.
TEST_F(URLSessionTest, AChangedCaBundleIsNotBypassedByAPooledConnection) {
    const URLSession session;
    ASSERT_FALSE(session.data(URLRequest(url("/items"))).error);
    settings::set(Setting::CaBundle, viro::test::TestCa::shared().rogueCertFile());
    const auto result = session.data(URLRequest(url("/items")));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, URLErrorCode::serverCertificateUntrusted);
    EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
