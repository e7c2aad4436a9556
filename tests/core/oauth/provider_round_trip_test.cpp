// The request core against a real OpenID Connect provider on 127.0.0.1: the
// authorization request it builds is accepted, and the code that comes back
// is exchanged, refreshed and revoked. Also proves the test bed itself (the
// provider's configuration and the sign-in app stand-in).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <viro/openid_connect.h>

#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"

namespace {

using viro::test::LocalProvider;
using viro::test::queryValue;
using viro::test::SignInAppStandIn;

// Owns the answer's memory and frees it with the C heap's free. str() returns a copy, so it may be
// called on a temporary, and it reads null as an empty text.
struct Text {
    explicit Text(MemoryStruct r) : owner(r.memory, &std::free) {}
    std::string str() const { return owner ? owner.get() : ""; }
    std::unique_ptr<char, decltype(&std::free)> owner;
};

std::string basicCredential(const std::string& id, const std::string& secret) {
    std::string plain = id + ":" + secret;
    // Base64 writes four characters for every started group of three bytes, and EVP_EncodeBlock
    // adds a terminating zero: 10 bytes need 4 * 4 + 1 = 17. The returned length leaves out that
    // zero, so the resize below drops it.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class ProviderRoundTrip : public ::testing::Test {
protected:
    // One provider serves the whole suite, so what it records carries over from test to test;
    // compare against a count taken beforehand, not against zero.
    static void SetUpTestSuite() {
        provider_ = new LocalProvider();
        provider_->start();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    // The settings are global to the library, so they are applied before each test and put back
    // afterwards, even when an assertion ended the test early.
    void SetUp() override { provider_->applyToSettings(); }
    void TearDown() override { LocalProvider::resetSettings(); }

    // What the library hands to the sign-in app for an authorization URL.
    static std::string handOver(const std::string& url) {
        // The trailing slash matters: a sandbox URL continues with "/openidsandbox/", does not
        // match, and keeps its https form. Only the production path is rewritten to the app's
        // scheme.
        std::string prefix = provider_->issuer() + "/openid/";
        std::string out = url.rfind(prefix, 0) == 0 ? "ORVEKLorimo://" + url.substr(prefix.size()) : url;
        return out + "&displayname=Round%20Trip&isOrvek=true";
    }

    std::string authorize(int isProduction) {
        const auto& o = provider_->options();
        std::string url = Text(_authorizationRequest(o.redirectUri.c_str(), o.clientId.c_str(),
                                                     "openid%20offline_access", isProduction))
                              .str();
        // Kept so that a test can compare it with the state in the redirect that comes back.
        state_ = queryValue(url, "state");
        return handOver(url);
    }

    std::string credential() const {
        return basicCredential(provider_->options().clientId, provider_->options().clientSecret);
    }

    // The verifier and the token endpoint are not arguments but library state left by the last
    // authorization request, so call authorize() first. An empty answer makes parse() throw, which
    // fails the test.
    nlohmann::json exchange(const std::string& code) {
        auto body = Text(_requestToken(code.c_str(), provider_->options().redirectUri.c_str(), credential().c_str()));
        return nlohmann::json::parse(body.str());
    }

    static LocalProvider* provider_;
    std::string state_;
};

LocalProvider* ProviderRoundTrip::provider_ = nullptr;

TEST_F(ProviderRoundTrip, CodeFromTheHybridAnswerBecomesTokensWithRefreshLifetime) {
    SignInAppStandIn app(*provider_);
    std::string redirect = app.signIn(authorize(1));
    ASSERT_EQ(redirect.rfind(provider_->options().redirectUri + "#code=", 0), 0u);
    EXPECT_EQ(queryValue(redirect, "state"), state_);
    EXPECT_FALSE(queryValue(redirect, "id_token").empty());

    auto tokens = exchange(queryValue(redirect, "code"));
    EXPECT_FALSE(tokens.contains("error")) << tokens.value("error", "");
    // On a mutable json object, [] inserts null for a missing key, so an absent token fails this
    // check instead of throwing.
    EXPECT_TRUE(tokens["access_token"].is_string());
    EXPECT_TRUE(tokens["refresh_token"].is_string());
    EXPECT_EQ(tokens["expires_in"], 3600);
    EXPECT_EQ(tokens["refresh_token_expires_in"], 86400);
}

TEST_F(ProviderRoundTrip, SandboxPathSignsInAtTheSameProvider) {
    SignInAppStandIn app(*provider_);
    std::string handed = authorize(0);
    ASSERT_EQ(handed.rfind(provider_->issuer() + "/openidsandbox/authorize?state=", 0), 0u);
    auto tokens = exchange(queryValue(app.signIn(handed), "code"));
    EXPECT_TRUE(tokens["access_token"].is_string());
}

TEST_F(ProviderRoundTrip, ProviderRefusesReplayedCodeAndWrongSecretWithJsonErrors) {
    SignInAppStandIn app(*provider_);
    std::string code = queryValue(app.signIn(authorize(1)), "code");
    ASSERT_TRUE(exchange(code)["access_token"].is_string());
    // The first exchange used up the code, so the same request is now refused.
    EXPECT_EQ(exchange(code)["error"], "invalid_grant");

    // A fresh code is needed here; with the spent one, the refusal could not be pinned on the
    // secret.
    code = queryValue(app.signIn(authorize(1)), "code");
    std::string wrong = basicCredential(provider_->options().clientId, "not-the-secret");
    auto body = Text(_requestToken(code.c_str(), provider_->options().redirectUri.c_str(), wrong.c_str()));
    EXPECT_EQ(nlohmann::json::parse(body.str())["error"], "invalid_client");
}

TEST_F(ProviderRoundTrip, DeniedSignInComesBackAsErrorInTheFragmentWithState) {
    SignInAppStandIn app(*provider_);
    app.setAnswer(SignInAppStandIn::Answer::Deny);
    std::string redirect = app.signIn(authorize(1));
    ASSERT_EQ(redirect.rfind(provider_->options().redirectUri + "#error=access_denied", 0), 0u);
    EXPECT_EQ(queryValue(redirect, "state"), state_);
}

TEST_F(ProviderRoundTrip, RefreshAndBothRevocationsReachTheProvider) {
    SignInAppStandIn app(*provider_);
    auto tokens = exchange(queryValue(app.signIn(authorize(1)), "code"));
    // Converting to std::string throws if a token is missing or not a string, so the steps below
    // start with real values.
    std::string access = tokens["access_token"], refresh = tokens["refresh_token"];

    auto refreshed = nlohmann::json::parse(Text(_refreshToken(credential().c_str(), refresh.c_str(), 1)).str());
    EXPECT_TRUE(refreshed["access_token"].is_string());

    // Earlier tests may have revoked tokens at the shared provider, so the two new entries are
    // found by their offset from this count.
    auto before = provider_->revocations().size();
    // The answer is not looked at; the temporary frees it at the end of the statement.
    Text(_revokeToken(access.c_str(), refresh.c_str(), credential().c_str(), 1));
    auto seen = provider_->revocations();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].kind, "AccessToken");
    // The provider's record is matched by digest: equal SHA-256 values show that the token arrived
    // unchanged.
    EXPECT_EQ(seen[before].sha256, viro::test::sha256Hex(access));
    EXPECT_EQ(seen[before + 1].kind, "RefreshToken");
    EXPECT_EQ(seen[before + 1].hint, "refresh_token");
    EXPECT_EQ(seen[before + 1].sha256, viro::test::sha256Hex(refresh));
}

}  // namespace
