// The back-channel requests against real HTTPS servers on 127.0.0.1 whose
// certificates come from a CA made at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <viro/openid_connect.h>
#include <viro/settings.hpp>

#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace {

using viro::Setting;
using viro::test::HttpsServer;
using viro::test::RecordedRequest;
using viro::test::Reply;
namespace settings = viro::settings;

constexpr const char* kCredential = "Y2xpZW50OnNlY3JldA==";

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

struct Body {
    explicit Body(MemoryStruct r) : record(r), owner(r.memory) {}
    std::string text() const { return record.memory ? std::string(record.memory) : "<null>"; }
    MemoryStruct record;
    std::unique_ptr<char, FreeDeleter> owner;
};

HttpsServer::Handler answer(std::string body) {
    return [body](const RecordedRequest&) { return Reply{200, "application/json", body, {}}; };
}

class TokenRequests : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* server : {&production_, &sandbox_}) {
            server->on("POST", "/token", answer("{\"access_token\":\"a\"}"));
            server->on("POST", "/revoke", answer(""));
            server->start();
        }
        settings::set(Setting::LoginHost, "127.0.0.1:1");
        settings::set(Setting::ApiHost, production_.hostPort());
        settings::set(Setting::SandboxApiHost, sandbox_.hostPort());
        settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
    }

    void TearDown() override {
        for (auto key : {Setting::LoginHost, Setting::ApiHost, Setting::SandboxApiHost, Setting::CaBundle,
                         Setting::ConnectTimeoutMs, Setting::TotalTimeoutMs})
            settings::reset(key);
    }

    static void startAttempt(int isProduction) {
        MemoryStruct url = _authorizationRequest("r", "c", "openid", isProduction);
        std::free(url.memory);
    }

    HttpsServer production_;
    HttpsServer sandbox_;
};

// Runs first in its process: nothing has selected an environment yet.
TEST_F(TokenRequests, CodeExchangeBeforeAnyAuthorizationRequestTargetsNothing) {
    EXPECT_STREQ(tokenEndpoint, "");
    Body body(_requestToken("abc", "r", kCredential));
    EXPECT_EQ(body.text(), "");
    EXPECT_EQ(body.record.size, 0u);
    EXPECT_TRUE(production_.requests().empty());
}

TEST_F(TokenRequests, CodeExchangePostsTheExactFormWithOneBasicHeader) {
    startAttempt(1);
    const std::string verifier = codeVerifier;
    Body body(_requestToken("abc", "r", kCredential));

    EXPECT_EQ(body.text(), "{\"access_token\":\"a\"}");
    EXPECT_EQ(body.record.size, body.text().size());
    EXPECT_EQ(body.record.memory[body.record.size], '\0');

    const auto requests = production_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/token");
    EXPECT_EQ(r.body, "grant_type=authorization_code&code_verifier=" + verifier + "&redirect_uri=r&code=abc");
    EXPECT_EQ(r.body.size(), 64 + verifier.size() + 1 + 3);
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), std::string("Basic ") + kCredential);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(sandbox_.requests().empty());
}

TEST_F(TokenRequests, RefreshSelectsItsOwnEnvironment) {
    startAttempt(1);
    Body body(_refreshToken(kCredential, "xyz", 0));
    EXPECT_EQ(body.text(), "{\"access_token\":\"a\"}");
    EXPECT_STREQ(tokenEndpoint, ("https://" + sandbox_.hostPort() + "/token").c_str());

    const auto requests = sandbox_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/token");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=xyz");
    EXPECT_EQ(requests[0].body.size(), 42u);
    EXPECT_TRUE(production_.requests().empty());
}

TEST_F(TokenRequests, RevocationRevokesTheAccessTokenThenTheRefreshToken) {
    production_.on("POST", "/revoke", [](const RecordedRequest& r) {
        return Reply{200, "text/plain", r.body.find("access_token") != std::string::npos ? "first" : "second", {}};
    });
    Body body(_revokeToken("acc+1", "ref/2", kCredential, 1));
    EXPECT_EQ(body.text(), "first");

    const auto requests = production_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/revoke");
    EXPECT_EQ(requests[0].body, "token=acc+1&token_type_hint=access_token");
    EXPECT_EQ(requests[1].path, "/revoke");
    EXPECT_EQ(requests[1].body, "token=ref/2&token_type_hint=refresh_token");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), std::string("Basic ") + kCredential);
}

TEST_F(TokenRequests, ResponseBodiesArriveWholeOrEmpty) {
    production_.on("POST", "/token", [](const RecordedRequest&) {
        return Reply{200, "application/json", "", {"{\"access", "_token\":", "\"pieces\"}"}};
    });
    Body pieces(_refreshToken(kCredential, "t", 1));
    EXPECT_EQ(pieces.text(), "{\"access_token\":\"pieces\"}");
    EXPECT_EQ(pieces.record.size, pieces.text().size());

    production_.on("POST", "/token", answer(""));
    Body empty(_refreshToken(kCredential, "t", 1));
    ASSERT_NE(empty.record.memory, nullptr);
    EXPECT_EQ(empty.record.size, 0u);
    EXPECT_EQ(empty.text(), "");
}

TEST_F(TokenRequests, ErrorStatusesStillReturnTheirBody) {
    production_.on("POST", "/token", [](const RecordedRequest&) {
        return Reply{400, "application/json", "{\"error\":\"invalid_grant\"}", {}};
    });
    Body body(_refreshToken(kCredential, "t", 1));
    EXPECT_EQ(body.text(), "{\"error\":\"invalid_grant\"}");
}

TEST_F(TokenRequests, UnreachableOrUntrustedServersYieldTheEmptyText) {
    HttpsServer rogue(HttpsServer::Certificate::SelfSigned);
    rogue.on("POST", "/token", answer("{\"access_token\":\"stolen\"}"));
    rogue.start();
    viro::test::SilentServer silent;
    settings::set(Setting::ConnectTimeoutMs, "2000");
    settings::set(Setting::TotalTimeoutMs, "300");

    const std::string hosts[] = {
        "127.0.0.1:" + std::to_string(viro::test::refusedPort()),
        rogue.hostPort(),
        "127.0.0.1:" + std::to_string(silent.port()),
    };
    for (const auto& host : hosts) {
        settings::set(Setting::ApiHost, host);
        Body body(_refreshToken(kCredential, "t", 1));
        ASSERT_NE(body.record.memory, nullptr) << host;
        EXPECT_EQ(body.text(), "") << host;
        EXPECT_EQ(body.record.size, 0u) << host;
    }
    EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(TokenRequests, ValuesThatOverflowABufferAreNeverSent) {
    struct Case {
        const char* what;
        std::function<MemoryStruct()> call;
        bool sent;
    };
    const std::string refresh984(984, 'r'), refresh985(985, 'r');
    const std::string credential1002(1002, 'c'), credential1003(1003, 'c');
    const std::string access988(988, 'a'), access989(989, 'a'), refresh988(988, 'r');
    const Case cases[] = {
        {"refresh token at its limit", [&] { return _refreshToken(kCredential, refresh984.c_str(), 1); }, true},
        {"refresh token over its limit", [&] { return _refreshToken(kCredential, refresh985.c_str(), 1); }, false},
        {"credential at its limit", [&] { return _refreshToken(credential1002.c_str(), "t", 1); }, true},
        {"credential over its limit", [&] { return _refreshToken(credential1003.c_str(), "t", 1); }, false},
        {"access token at its limit",
         [&] { return _revokeToken(access988.c_str(), refresh988.c_str(), kCredential, 1); }, true},
        {"access token over its limit",
         [&] { return _revokeToken(access989.c_str(), refresh988.c_str(), kCredential, 1); }, false},
    };
    for (const auto& c : cases) {
        production_.clearRequests();
        Body body(c.call());
        ASSERT_NE(body.record.memory, nullptr) << c.what;
        EXPECT_EQ(production_.requests().size(), c.sent ? 1u : 0u) << c.what;
        if (!c.sent) {
            EXPECT_EQ(body.text(), "") << c.what;
        }
    }

    // The code exchange shares its 1024-byte body with the verifier.
    startAttempt(1);
    const std::size_t room = 1023 - 64 - std::strlen(codeVerifier);
    production_.clearRequests();
    Body fits(_requestToken(std::string(room - 1, 'x').c_str(), "r", kCredential));
    EXPECT_EQ(production_.requests().size(), 1u);
    Body over(_requestToken(std::string(room, 'x').c_str(), "r", kCredential));
    EXPECT_EQ(production_.requests().size(), 1u);
    EXPECT_EQ(over.text(), "");
}

TEST_F(TokenRequests, CallsFromSeveralThreadsAtOnceAllSucceed) {
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(4 * 5);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                Body body(_refreshToken(kCredential, "t", 1));
                bodies[static_cast<std::size_t>(t * 5 + i)] = body.text();
            }
        });
    for (auto& th : threads) th.join();
    for (const auto& b : bodies) EXPECT_EQ(b, "{\"access_token\":\"a\"}");
    EXPECT_EQ(production_.requests().size(), 20u);
}

TEST(WriteFunction, AppendsAndKeepsTheRecordZeroTerminated) {
    MemoryStruct record{static_cast<char*>(std::calloc(1, 1)), 0};
    char first[] = "abc";
    char second[] = {'d', '\0', 'e'};
    EXPECT_EQ(writeFunction(first, 1, 3, &record), 3u);
    EXPECT_EQ(writeFunction(second, 3, 1, &record), 3u);
    EXPECT_EQ(record.size, 6u);
    EXPECT_EQ(std::string(record.memory, 7), std::string("abcd\0e\0", 7));
    // Sizes whose product, or whose room with the trailing zero, does not fit
    // are refused, and the record keeps its block.
    const char* const kept = record.memory;
    const std::pair<std::size_t, std::size_t> overflowing[] = {
        {SIZE_MAX, 2}, {1, SIZE_MAX}, {SIZE_MAX, 1}, {SIZE_MAX - 6, 1}, {SIZE_MAX / 2 + 1, 2}};
    for (const auto& [size, count] : overflowing) {
        EXPECT_EQ(writeFunction(first, size, count, &record), 0u) << size << " x " << count;
        EXPECT_EQ(record.memory, kept);
        EXPECT_EQ(record.size, 6u);
    }
    EXPECT_EQ(std::string(record.memory, 7), std::string("abcd\0e\0", 7));
    std::free(record.memory);
}

}  // namespace
