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
#include "support/raw_http_server.hpp"
#include "support/test_ca.hpp"

namespace {

using viro::Setting;
using viro::test::HttpsServer;
using viro::test::RawHttpServer;
using viro::test::RawRequest;
using viro::test::rawReply;
using viro::test::RecordedRequest;
using viro::test::Reply;
namespace settings = viro::settings;

constexpr const char* kCredential = "Y2omKI43ZpFnQ3UtnX==";

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Keeps the record for its size and also owns its memory, so record.memory is valid as long as the
// Body lives. text() stops at the first zero byte and shows null as "<null>", which keeps a
// missing block apart from an empty answer.
struct Body {
    explicit Body(MemoryStruct r) : record(r), owner(r.memory) {}
    std::string text() const { return record.memory ? std::string(record.memory) : "<null>"; }
    MemoryStruct record;
    std::unique_ptr<char, FreeDeleter> owner;
};

// The body is captured by value because the server calls the handler long after this function has
// returned.
HttpsServer::Handler answer(std::string body) {
    return [body](const RecordedRequest&) { return Reply{200, "application/json", body, {}}; };
}

class TokenRequests : public ::testing::Test {
protected:
    // Two servers stand for the two environments, so a test can tell from the recorded requests
    // which one was addressed. No server of the fixture listens at the login host, and the test
    // CA's file is what makes the servers' certificates acceptable.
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
        // The timeouts are reset too, although SetUp() does not set them: a test that shortens
        // them may stop at a failed assertion, and later tests must not inherit the short limits.
        for (auto key : {Setting::LoginHost, Setting::ApiHost, Setting::SandboxApiHost, Setting::CaBundle,
                         Setting::ConnectTimeoutMs, Setting::TotalTimeoutMs})
            settings::reset(key);
    }

    // Called for its side effects: it selects the environment and leaves a verifier in
    // codeVerifier, both of which a later _requestToken() uses. The URL itself is only freed.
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
    // Without an endpoint the call still returns an allocated, empty text; a null block would read
    // "<null>" here.
    EXPECT_EQ(body.text(), "");
    EXPECT_EQ(body.record.size, 0u);
    EXPECT_TRUE(production_.requests().empty());
}

TEST_F(TokenRequests, CodeExchangePostsTheExactFormWithOneBasicHeader) {
    startAttempt(1);
    const std::string verifier = codeVerifier;
    Body body(_requestToken("abc", "r", kCredential));

    EXPECT_EQ(body.text(), "{\"access_token\":\"a\"}");
    // The size leaves out the terminating zero, which the next check finds right behind the last
    // byte.
    EXPECT_EQ(body.record.size, body.text().size());
    EXPECT_EQ(body.record.memory[body.record.size], '\0');

    const auto requests = production_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/token");
    EXPECT_EQ(r.body, "grant_type=authorization_code&code_verifier=" + verifier + "&redirect_uri=r&code=abc");
    // The fixed parts of the form take 64 characters: 44 up to "code_verifier=", 14 for
    // "&redirect_uri=" and 6 for "&code=". The redirect URI "r" adds 1 and the code "abc" adds 3.
    EXPECT_EQ(r.body.size(), 64 + verifier.size() + 1 + 3);
    EXPECT_EQ(r.headerCount("Authorization"), 1u);
    EXPECT_EQ(r.header("Authorization"), std::string("Basic ") + kCredential);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(sandbox_.requests().empty());
}

// Production is selected first so that the refresh has something to override: its last argument,
// 0, must move tokenEndpoint to the sandbox host.
TEST_F(TokenRequests, RefreshSelectsItsOwnEnvironment) {
    startAttempt(1);
    Body body(_refreshToken(kCredential, "xyz", 0));
    EXPECT_EQ(body.text(), "{\"access_token\":\"a\"}");
    EXPECT_STREQ(tokenEndpoint, ("https://" + sandbox_.hostPort() + "/token").c_str());

    const auto requests = sandbox_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/token");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=xyz");
    // The form without the token has 39 characters, and "xyz" brings it to 42.
    EXPECT_EQ(requests[0].body.size(), 42u);
    EXPECT_TRUE(production_.requests().empty());
}

TEST_F(TokenRequests, RevocationRevokesTheAccessTokenThenTheRefreshToken) {
    // The answer depends on the token type hint, which shows that the caller gets the reply to the
    // access token's revocation and not the later one.
    production_.on("POST", "/revoke", [](const RecordedRequest& r) {
        return Reply{200, "text/plain", r.body.find("access_token") != std::string::npos ? "first" : "second", {}};
    });
    Body body(_revokeToken("acc+1", "ref/2", kCredential, 1));
    EXPECT_EQ(body.text(), "first");

    const auto requests = production_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/revoke");
    // "+" and "/" arrive as given: values are not form-encoded on the way, so callers must pass
    // them already encoded.
    EXPECT_EQ(requests[0].body, "token=acc+1&token_type_hint=access_token");
    EXPECT_EQ(requests[1].path, "/revoke");
    EXPECT_EQ(requests[1].body, "token=ref/2&token_type_hint=refresh_token");
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), std::string("Basic ") + kCredential);
}

TEST_F(TokenRequests, ResponseBodiesArriveWholeOrEmpty) {
    production_.on("POST", "/token", [](const RecordedRequest&) {
        // The three chunks split the key and the value, so the text is right only if the pieces
        // are joined in order.
        return Reply{200, "application/json", "", {"{\"access", "_token\":", "\"pieces\"}"}};
    });
    Body pieces(_refreshToken(kCredential, "t", 1));
    EXPECT_EQ(pieces.text(), "{\"access_token\":\"pieces\"}");
    EXPECT_EQ(pieces.record.size, pieces.text().size());

    production_.on("POST", "/token", answer(""));
    Body empty(_refreshToken(kCredential, "t", 1));
    // An empty answer is still an allocated block, so callers can read it as a string without a
    // null check.
    ASSERT_NE(empty.record.memory, nullptr);
    EXPECT_EQ(empty.record.size, 0u);
    EXPECT_EQ(empty.text(), "");
}

TEST_F(TokenRequests, ErrorStatusesStillReturnTheirBody) {
    production_.on("POST", "/token", [](const RecordedRequest&) {
        // The body of a 400 answer is passed on because it carries the OAuth error code that the
        // caller needs.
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
    // The total limit is the shorter one, so it cuts off the silent server after 300 ms, well
    // before the 2000 ms allowed for connecting.
    settings::set(Setting::TotalTimeoutMs, "300");

    // Three ways to fail: a refused connection, a certificate that the test CA did not sign, and a
    // server that gives no answer. The caller sees the same empty text for each.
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
    // The self-signed server saw no request at all, so the connection was given up before
    // credential and token were sent.
    EXPECT_TRUE(rogue.requests().empty());
}

// Bodies and the header line are built to the size they need, up to 64 KiB
// with the terminating zero; anything longer is not sent at all. The raw
// server takes header lines of that length, which the other one refuses.
TEST_F(TokenRequests, TextsUpTo64KiBAreSentWholeAndLongerOnesNever) {
    RawHttpServer raw(RawHttpServer::Transport::Tls, [](const RawRequest& r) {
        return rawReply(200, r.body.find("access_token") != std::string::npos ? "first" : "answer");
    });
    settings::set(Setting::ApiHost, "127.0.0.1:" + std::to_string(raw.port()));
    // 65535 characters plus the terminating zero make exactly 64 KiB.
    constexpr std::size_t kLongest = 64 * 1024 - 1;
    const std::string refreshForm = "grant_type=refresh_token&refresh_token=";
    // Each room is the longest text minus its fixed part: 65535 - 39 = 65496 for a refresh token,
    // 65535 - 35 = 65500 for an access token and 65535 - 21 = 65514 for a credential. The "Over"
    // strings are one character longer.
    const std::size_t refreshRoom = kLongest - refreshForm.size();
    const std::size_t accessRoom = kLongest - std::strlen("token=&token_type_hint=access_token");
    const std::size_t credentialRoom = kLongest - std::strlen("Authorization: Basic ");
    const std::string refreshAt(refreshRoom, 'r'), refreshOver(refreshRoom + 1, 'r');
    const std::string accessAt(accessRoom, 'a'), accessOver(accessRoom + 1, 'a');
    const std::string credentialAt(credentialRoom, 'c'), credentialOver(credentialRoom + 1, 'c');
    const std::string usual = kCredential;
    // The credential is a reference, so the strings above must outlive the cases. An empty list of
    // bodies means that nothing may arrive.
    struct Case {
        const char* what;
        const std::string& credential;
        std::function<MemoryStruct(const char* credential)> call;
        std::vector<std::string> bodies;  // what arrives, in order
        std::string answer;
    };
    // In the last case the access token's request is dropped, yet the refresh token "r" is still
    // revoked. The answer stays empty because it belongs to the first request.
    const Case cases[] = {
        {"refresh token at the bound", usual, [&](const char* c) { return _refreshToken(c, refreshAt.c_str(), 1); },
         {refreshForm + refreshAt}, "answer"},
        {"refresh token over the bound", usual,
         [&](const char* c) { return _refreshToken(c, refreshOver.c_str(), 1); }, {}, ""},
        {"credential at the bound", credentialAt, [&](const char* c) { return _refreshToken(c, "t", 1); },
         {refreshForm + "t"}, "answer"},
        {"credential over the bound", credentialOver, [&](const char* c) { return _refreshToken(c, "t", 1); }, {},
         ""},
        // The refresh token of the same length is one character too long for
        // its own, longer form: only the access token is revoked.
        {"access token at the bound", usual,
         [&](const char* c) { return _revokeToken(accessAt.c_str(), accessAt.c_str(), c, 1); },
         {"token=" + accessAt + "&token_type_hint=access_token"}, "first"},
        {"access token over the bound", usual,
         [&](const char* c) { return _revokeToken(accessOver.c_str(), "r", c, 1); },
         {"token=r&token_type_hint=refresh_token"}, ""},
    };
    // The raw server's list grows over all cases, so each case looks only at the entries after
    // this count.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Body body(c.call(c.credential.c_str()));
        ASSERT_NE(body.record.memory, nullptr);
        EXPECT_EQ(body.text(), c.answer);
        const auto requests = raw.requests();
        // Must stop the test on a mismatch, because the loop below indexes the list by the
        // expected count.
        ASSERT_EQ(requests.size(), seen + c.bodies.size());
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            // Compared quietly: a failure would print 64 KiB.
            EXPECT_TRUE(requests[seen + i].body == c.bodies[i]) << "body of request " << i << " differs";
            EXPECT_TRUE(requests[seen + i].header("Authorization") == "Basic " + c.credential)
                << "Authorization of request " << i << " differs";
        }
        seen = requests.size();
    }

    // The code exchange shares its body with the verifier.
    startAttempt(1);
    // Computed after startAttempt() because the verifier's length varies. With 43 characters, room
    // is 65535 - 64 - 43 = 65428. The redirect URI "r" takes one more, so a code of room - 1 fills
    // the body exactly and a code of room is one too long.
    const std::size_t room = kLongest - 64 - std::strlen(codeVerifier);
    Body fits(_requestToken(std::string(room - 1, 'x').c_str(), "r", kCredential));
    EXPECT_EQ(fits.text(), "answer");
    EXPECT_EQ(raw.requests().size(), seen + 1);
    Body over(_requestToken(std::string(room, 'x').c_str(), "r", kCredential));
    EXPECT_EQ(over.text(), "");
    // The count has not moved since the fitting request, so the longer one never left.
    EXPECT_EQ(raw.requests().size(), seen + 1);
}

// Providers issue JWTs of one to two thousand characters; form-encoded, their
// "+", "/" and "=" take three characters each.
TEST_F(TokenRequests, LongJwtValuesReachTheEndpointsByteForByte) {
    std::string jwt;
    // Each round adds three characters, so the text ends at 6000 after 2000 rounds. The escapes
    // are mixed in at uneven distances, so a dropped or repeated stretch is likely to change the
    // text.
    for (int i = 0; jwt.size() < 6000; ++i) jwt += i % 7 == 0 ? "%2B" : i % 11 == 0 ? "%2F" : i % 13 == 0 ? "%3D" : "eyJ";
    // The prefix makes the refresh token differ from the access token, so swapping the two would
    // show in the bodies.
    const std::string refresh = "rt." + jwt;
    startAttempt(1);
    const std::string verifier = codeVerifier;
    struct Case {
        const char* what;
        std::function<MemoryStruct()> call;
        std::vector<std::pair<std::string, std::string>> requests;  // path, body
    };
    const Case cases[] = {
        {"revocation", [&] { return _revokeToken(jwt.c_str(), refresh.c_str(), kCredential, 1); },
         {{"/revoke", "token=" + jwt + "&token_type_hint=access_token"},
          {"/revoke", "token=" + refresh + "&token_type_hint=refresh_token"}}},
        {"refresh", [&] { return _refreshToken(kCredential, refresh.c_str(), 1); },
         {{"/token", "grant_type=refresh_token&refresh_token=" + refresh}}},
        {"code exchange", [&] { return _requestToken(jwt.c_str(), "https%3A%2F%2Fapp%2Fcb", kCredential); },
         {{"/token", "grant_type=authorization_code&code_verifier=" + verifier +
                         "&redirect_uri=https%3A%2F%2Fapp%2Fcb&code=" + jwt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty list, so the recorded requests line up with the expected
        // ones by index.
        production_.clearRequests();
        Body body(c.call());
        const auto requests = production_.requests();
        ASSERT_EQ(requests.size(), c.requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].path, c.requests[i].first);
            EXPECT_TRUE(requests[i].body == c.requests[i].second) << "body of request " << i << " differs";
            EXPECT_EQ(requests[i].header("Authorization"), std::string("Basic ") + kCredential);
        }
    }
}

// A line break in the credential would end the Authorization line and start
// header lines of the caller's choosing.
TEST_F(TokenRequests, CredentialsWithLineBreaksAreNeverSent) {
    // Gives _requestToken() an endpoint. Without one it would send nothing anyway, and its part of
    // the test would pass without looking at the credential.
    startAttempt(1);
    // Covers a full line break, a bare line feed, a carriage return at the very end and a line
    // feed on its own, so looking for the pair alone would not be enough.
    const std::string credentials[] = {"Y2xp\r\nX-Injected: 1", "Y2xp\nX-Injected: 1", "Y2xp\r", "\n"};
    for (const auto& credential : credentials) {
        const char* cred = credential.c_str();
        const std::function<MemoryStruct()> calls[] = {
            [&] { return _requestToken("abc", "r", cred); },
            [&] { return _refreshToken(cred, "t", 1); },
            [&] { return _revokeToken("a", "r", cred, 1); },
        };
        for (const auto& call : calls) {
            Body body(call());
            ASSERT_NE(body.record.memory, nullptr);
            EXPECT_EQ(body.text(), "");
            EXPECT_EQ(body.record.size, 0u);
        }
    }
    EXPECT_TRUE(production_.requests().empty());
}

// Token answers are a few kilobytes; a hostile endpoint must not make the
// caller hold hundreds of megabytes. Above 1 MiB the request fails as a whole.
TEST_F(TokenRequests, AnswersOver1MiBYieldTheEmptyText) {
    constexpr std::size_t kMiB = 1024 * 1024;
    struct Case {
        const char* what;
        std::size_t size;
        bool chunked;  // no Content-Length to go by
        bool kept;
    };
    const Case cases[] = {
        {"exactly 1 MiB", kMiB, false, true},
        {"exactly 1 MiB in chunks", kMiB, true, true},
        {"one byte more", kMiB + 1, false, false},
        {"one byte more in chunks", kMiB + 1, true, false},
        {"8 MiB in chunks", 8 * kMiB, true, false},
    };
    // Needed for the code exchange below, which has no environment argument of its own.
    startAttempt(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The JSON around the value takes 19 characters, 17 before it and 2 after it, so the
        // answer is exactly c.size bytes long.
        const std::string answer = "{\"access_token\":\"" + std::string(c.size - 19, 'A') + "\"}";
        ASSERT_EQ(answer.size(), c.size);
        Reply reply{200, "application/json", c.chunked ? "" : answer, {}};
        // Sent in pieces of 256 KiB; for one byte over 1 MiB that is four full pieces and a last
        // one of a single byte. The limit therefore has to be kept while the data arrives.
        if (c.chunked)
            for (std::size_t at = 0; at < answer.size(); at += 256 * 1024) reply.chunks.push_back(answer.substr(at, 256 * 1024));
        production_.on("POST", "/token", [reply](const RecordedRequest&) { return reply; });
        // The unary plus turns each lambda into a plain function pointer; two lambdas have
        // different types and could not share one list.
        for (auto call : {+[] { return _refreshToken(kCredential, "t", 1); },
                          +[] { return _requestToken("abc", "r", kCredential); }}) {
            Body body(call());
            ASSERT_NE(body.record.memory, nullptr);
            // An answer is kept whole or dropped whole: a shortened one would be broken JSON that
            // looks like a reply.
            EXPECT_EQ(body.record.size, c.kept ? c.size : 0u);
            EXPECT_EQ(body.record.memory[body.record.size], '\0');
            if (c.kept) {
                EXPECT_TRUE(body.text() == answer);
            }
        }
    }
}

TEST_F(TokenRequests, CallsFromSeveralThreadsAtOnceAllSucceed) {
    std::vector<std::thread> threads;
    // Sized up front so that the threads need no lock: each writes only its own slots, for example
    // thread 2 in round 3 writes slot 2 * 5 + 3 = 13. The vector is read only after the joins.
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
    // The record must start as a one-byte block holding zero with size 0, so it is a valid empty
    // text before anything is appended.
    MemoryStruct record{static_cast<char*>(std::calloc(1, 1)), 0};
    char first[] = "abc";
    // The zero in the middle shows that bytes are counted and not measured as a string; the call
    // below also swaps size and count, which must make no difference.
    char second[] = {'d', '\0', 'e'};
    EXPECT_EQ(writeFunction(first, 1, 3, &record), 3u);
    EXPECT_EQ(writeFunction(second, 3, 1, &record), 3u);
    EXPECT_EQ(record.size, 6u);
    EXPECT_EQ(std::string(record.memory, 7), std::string("abcd\0e\0", 7));
    // Sizes whose product, or whose room with the trailing zero, does not fit
    // are refused, and the record keeps its block.
    const char* const kept = record.memory;
    // Six bytes are already stored. SIZE_MAX - 6 more would just fit, but the trailing zero wraps
    // the sum to 0. SIZE_MAX / 2 + 1 times 2 wraps to 0 as well and would pass for an empty write
    // if only the product were checked.
    const std::pair<std::size_t, std::size_t> overflowing[] = {
        {SIZE_MAX, 2}, {1, SIZE_MAX}, {SIZE_MAX, 1}, {SIZE_MAX - 6, 1}, {SIZE_MAX / 2 + 1, 2}};
    for (const auto& [size, count] : overflowing) {
        // The refusal has to come before any copying, since first holds only four bytes. Returning
        // 0 for a nonzero size tells the caller that nothing was taken.
        EXPECT_EQ(writeFunction(first, size, count, &record), 0u) << size << " x " << count;
        EXPECT_EQ(record.memory, kept);
        EXPECT_EQ(record.size, 6u);
    }
    EXPECT_EQ(std::string(record.memory, 7), std::string("abcd\0e\0", 7));
    // No Body owns this record, so its block is freed by hand, through the current pointer because
    // appending may have moved it.
    std::free(record.memory);
}

}  // namespace
