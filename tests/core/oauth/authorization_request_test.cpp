/*
 * Checks the login URL that `_authorizationRequest` builds for an OpenID Connect code flow. The
 * fixture supplies hosts and a nonce through the settings, a test makes the call, and `Url` holds
 * the returned buffer while its text is compared. The call also writes globals, `codeVerifier` and
 * the endpoint strings, which the tests read afterwards. A further call replaces the verifier, so
 * anything needed from an earlier attempt must be copied first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <viro/openid_connect.h>
#include <viro/settings.hpp>

namespace {

using viro::Setting;
namespace settings = viro::settings;

// Lets `unique_ptr` release library buffers with `free`; its default `delete` would not match.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Owns the record and keeps its raw bytes reachable for inspection.
struct Url {
    // `record.memory` and `owner` point to the same buffer, so the record is valid only while this
    // object lives.
    explicit Url(MemoryStruct r) : record(r), owner(r.memory) {}
    std::string text() const { return std::string(record.memory, record.size); }
    MemoryStruct record;
    std::unique_ptr<char, FreeDeleter> owner;
};

// Uses the library's own generator, so a match shows that the URL carries the challenge of this
// verifier, not that the hashing itself is right.
std::string challengeOf(const char* verifier) {
    std::unique_ptr<char, FreeDeleter> c(generateCodeChallenge(verifier));
    return c.get();
}

class AuthorizationRequest : public ::testing::Test {
protected:
    void SetUp() override {
        settings::set(Setting::LoginHost, "login.example.test:8443");
        settings::set(Setting::ApiHost, "api.example.test");
        settings::set(Setting::SandboxApiHost, "sandbox.example.test");
        // These 29 characters are part of the 319 fixed ones counted in the length test; changing
        // the nonce's length shifts that limit.
        settings::set(Setting::Nonce, "12345678901234567890123456789");
    }
    void TearDown() override {
        // Settings outlive a test, so they are reset here to keep these values out of later ones.
        for (auto key : {Setting::LoginHost, Setting::ApiHost, Setting::SandboxApiHost, Setting::Nonce})
            settings::reset(key);
    }
};

TEST_F(AuthorizationRequest, HasTheParametersInTheirFixedOrderAndAZeroTail) {
    Url url(_authorizationRequest("app%3A%2F%2Fcb", "client-1", "openid%20profile", 1));
    const std::string text = url.text();

    const std::string prefix = "https://login.example.test:8443/openid/authorize?state=";
    // Must be fatal: `substr` below throws if the text is shorter than the prefix, as it is for an
    // empty result.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string state = text.substr(prefix.size(), 128);
    // The state differs per call, so its form is checked instead. A shorter one would pull the
    // following `&` into these 128 characters and fail here.
    EXPECT_EQ(state.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    const std::string expected = prefix + state +
                                 "&response_type=code%20id_token&scope=openid%20profile"
                                 "&redirect_uri=app%3A%2F%2Fcb&client_id=client-1&code_challenge=" +
                                 challengeOf(codeVerifier) +
                                 "&code_challenge_method=S256&nonce=12345678901234567890123456789";
    EXPECT_EQ(text, expected);

    EXPECT_EQ(url.record.size, text.size());
    for (std::size_t i = url.record.size; i < 1024; ++i) ASSERT_EQ(url.record.memory[i], '\0') << i;
}

TEST_F(AuthorizationRequest, SelectsTheEnvironmentByTheLowestBit) {
    struct Case {
        // 3 and 2 show that only the lowest bit counts: 3 & 1 is 1, production, while 2 & 1 is 0,
        // sandbox.
        int isProduction;
        const char* authorization;
        const char* token;
        const char* revocation;
    };
    const Case cases[] = {
        {1, "https://login.example.test:8443/openid/authorize", "https://api.example.test/token",
         "https://api.example.test/revoke"},
        {3, "https://login.example.test:8443/openid/authorize", "https://api.example.test/token",
         "https://api.example.test/revoke"},
        {0, "https://login.example.test:8443/openidsandbox/authorize", "https://sandbox.example.test/token",
         "https://sandbox.example.test/revoke"},
        {2, "https://login.example.test:8443/openidsandbox/authorize", "https://sandbox.example.test/token",
         "https://sandbox.example.test/revoke"},
    };
    for (const auto& c : cases) {
        Url url(_authorizationRequest("r", "c", "s", c.isProduction));
        EXPECT_EQ(url.text().rfind(std::string(c.authorization) + "?state=", 0), 0u) << c.isProduction;
        EXPECT_STREQ(authorizationEndpoint, c.authorization);
        EXPECT_STREQ(tokenEndpoint, c.token);
        EXPECT_STREQ(revocationTokenEndpoint, c.revocation);

        discoverProviderConfigurationEndpoint(c.isProduction);
        EXPECT_STREQ(tokenEndpoint, c.token) << c.isProduction;
    }
}

TEST_F(AuthorizationRequest, InsertsValuesUnchangedAndEmptyValuesAsEmpty) {
    Url url(_authorizationRequest("", "", "a b%20c", 1));
    const std::string text = url.text();
    // The raw space and the `%20` both survive, so encoding is left to the caller.
    EXPECT_NE(text.find("&scope=a b%20c&redirect_uri=&client_id=&code_challenge="), std::string::npos) << text;
}

TEST_F(AuthorizationRequest, EachCallStartsANewAttempt) {
    Url first(_authorizationRequest("r", "c", "s", 1));
    const std::string firstVerifier = codeVerifier;
    Url second(_authorizationRequest("r", "c", "s", 1));
    EXPECT_NE(firstVerifier, std::string(codeVerifier));
    // The first 200 characters end before the challenge: 48 of endpoint, 7 of `?state=`, 128 of
    // state and 17 of fixed text. A difference here therefore comes from the state.
    EXPECT_NE(first.text().substr(0, 200), second.text().substr(0, 200));
    EXPECT_NE(second.text().find("&code_challenge=" + challengeOf(codeVerifier) + "&"), std::string::npos);
}

TEST_F(AuthorizationRequest, RefusesAUrlOver1023CharactersWithoutTruncating) {
    // Besides the endpoint and the three caller values, a URL has 319 fixed
    // characters.
    const std::string endpoint = "https://login.example.test:8443/openid/authorize";
    // 1023 - 319 - 48 leaves 656; the one-letter redirect and client values take 2, so a scope of
    // 654 fits and 655 makes 1024.
    const std::size_t room = 1023 - 319 - endpoint.size();
    const std::string fits(room - 2, 's');
    Url ok(_authorizationRequest("r", "c", fits.c_str(), 1));
    EXPECT_EQ(ok.record.size, 1023u);
    EXPECT_EQ(ok.text().size(), 1023u);

    const std::string tooLong(room - 1, 's');
    Url refused(_authorizationRequest("r", "c", tooLong.c_str(), 1));
    // Refusal is signalled by size 0 with a zeroed buffer, not by a null pointer.
    ASSERT_NE(refused.record.memory, nullptr);
    EXPECT_EQ(refused.record.size, 0u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(refused.record.memory[i], '\0');
}

}  // namespace
