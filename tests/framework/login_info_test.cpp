/*
 * Checks what a host is shown of its login. Hand-built tokens go through checkedIdTokenClaims()
 * with a fixed issuer, client and time, so each outcome depends on the token's text alone.
 * loginInfoOf() is then called directly with expiries no clock can hold, and a sign-in at the
 * local provider shows the same information through VIRO().loginInfo(). The fixture tests work on
 * the shared controller and configuration, so a client ID changed in between is put back.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/login_info.hpp"
#include "framework/sign_in_fixture.hpp"
#include "framework/token.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/controller.hpp"

namespace {

using nlohmann::json;
using viro::VIRO;

// EVP_EncodeBlock writes four characters for every started group of three bytes, plus a NUL, and
// returns the length without the NUL. Four bytes need 4 * 2 + 1 = 9 characters of room; 8 are kept
// and the two padding signs dropped, leaving 6.
std::string base64Url(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

// The header and third part are the same for every token, so two tokens differ only in their
// payload. The payload is taken as raw text, which lets a test pass something that is no JSON
// object.
std::string jwt(const std::string& payload) {
    return base64Url(R"({"alg":"RS256"})") + "." + base64Url(payload) + ".c2lnbmF0dXJl";
}

constexpr const char* kIssuer = "https://login.example.test";
constexpr const char* kClient = "the-client";
// A fixed now makes the expiry boundary exact: validClaims() expires 600 seconds after it and was
// issued 10 seconds before.
const viro::Instant kNow = viro::instantFromSeconds(1'700'000'000);

json validClaims() {
    return {{"sub", "u-1"}, {"iss", kIssuer}, {"aud", kClient}, {"exp", 1'700'000'600}, {"iat", 1'699'999'990}};
}

TEST(IdTokenClaims, OnlyATokenForThisClientFromThisIssuerThatHasNotExpiredIsOffered) {
    struct Case {
        const char* name;
        std::string token;
        bool offered;
    };
    // Starts from valid claims and replaces one, so a refusal can only come from that claim.
    const auto with = [](const char* key, json value) {
        auto claims = validClaims();
        claims[key] = std::move(value);
        return jwt(claims.dump());
    };
    const auto without = [](const char* key) {
        auto claims = validClaims();
        claims.erase(key);
        return jwt(claims.dump());
    };
    // An expiry equal to now already counts as expired. The issue time is checked for range, not
    // for lying in the past: 9'000'000'000 is far after kNow yet accepted, as it is below the
    // roughly 9.22e9 seconds that 64 bits of nanoseconds can hold.
    const Case cases[] = {
        {"valid", jwt(validClaims().dump()), true},
        {"audience list naming us", with("aud", json::array({"other", kClient})), true},
        {"other issuer", with("iss", "https://login.example.test.evil"), false},
        {"issuer with a trailing slash", with("iss", std::string(kIssuer) + "/"), false},
        {"other audience", with("aud", "other"), false},
        {"audience list without us", with("aud", json::array({"other"})), false},
        {"audience of another kind", with("aud", 7), false},
        {"expired this instant", with("exp", 1'700'000'000), false},
        {"expired", with("exp", 1'600'000'000), false},
        {"exp as text", with("exp", "1700000600"), false},
        // Times no clock can show: converted, they would wrap to dates in 1677.
        {"iat far in the future", with("iat", 1e300), false},
        {"exp far in the future", with("exp", 1e300), false},
        {"iat far in the past", with("iat", -1e300), false},
        {"iat just within the clock", with("iat", 9'000'000'000), true},
        {"no sub", without("sub"), false},
        {"no iat", without("iat"), false},
        {"no exp", without("exp"), false},
        {"payload not JSON", base64Url("{}") + "." + base64Url("not json") + ".x", false},
        {"payload not an object", jwt("[1,2]"), false},
        {"two parts", base64Url("{}") + "." + base64Url(validClaims().dump()), false},
        {"four parts", jwt(validClaims().dump()) + ".x", false},
        {"standard Base64 alphabet", base64Url("{}") + ".+/+/.x", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto claims = viro::checkedIdTokenClaims(c.token, kIssuer, kClient, kNow);
        EXPECT_EQ(claims.has_value(), c.offered) << c.name;
    }
}

TEST(LoginView, AnExpiryPastWhatTheClockCanShowIsItsLastInstantNotAWrappedDate) {
    using Time = std::chrono::system_clock::time_point;
    // Unlike the claims, which are refused when out of range, an expiry here is clamped to the
    // nearer end of the clock. The third row shows that an ordinary time passes unchanged.
    const struct {
        double expiresAt;
        Time shown;
    } cases[] = {
        {1e300, Time::max()},
        {-1e300, Time::min()},
        {1'700'000'000, Time(std::chrono::seconds(1'700'000'000))},
    };
    for (const auto& c : cases) {
        const viro::Token token("Bearer", "access", "refresh", 60, "", 60, viro::instantFromSeconds(c.expiresAt),
                                viro::instantFromSeconds(1'700'000'000));
        const auto info = viro::loginInfoOf(&token, true, false);
        ASSERT_TRUE(info.accessTokenExpiry) << c.expiresAt;
        EXPECT_EQ(*info.accessTokenExpiry, c.shown) << c.expiresAt;
    }
}

TEST(IdTokenClaims, CarryTheStandardClaimsAndNameAndEmailOnlyWhenPresent) {
    auto plain = viro::checkedIdTokenClaims(jwt(validClaims().dump()), kIssuer, kClient, kNow);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sub, "u-1");
    EXPECT_EQ(plain->iss, kIssuer);
    // A single audience string comes back as a list of one, so callers handle both forms alike.
    EXPECT_EQ(plain->aud, std::vector<std::string>{kClient});
    EXPECT_EQ(std::chrono::system_clock::to_time_t(plain->exp), 1'700'000'600);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(plain->iat), 1'699'999'990);
    EXPECT_FALSE(plain->name);
    EXPECT_FALSE(plain->email);

    auto claims = validClaims();
    claims["name"] = "Jörg Müller";
    claims["email"] = "j@example.test";
    auto full = viro::checkedIdTokenClaims(jwt(claims.dump()), kIssuer, kClient, kNow);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "Jörg Müller");
    EXPECT_EQ(full->email, "j@example.test");
}

class LoginInfo : public viro::test::SignInFixture {};

TEST_F(LoginInfo, ShowsTheProvidersLoginWithoutTheTokensUnlessAskedFor) {
    EXPECT_FALSE(VIRO().loginInfo().signedIn);
    signIn();

    const auto info = VIRO().loginInfo();
    EXPECT_TRUE(info.signedIn);
    ASSERT_TRUE(info.accessTokenExpiry);
    EXPECT_GT(*info.accessTokenExpiry, std::chrono::system_clock::now());
    ASSERT_TRUE(info.scope);
    EXPECT_NE(info.scope->find("openid"), std::string::npos);
    ASSERT_TRUE(info.idToken) << "the provider's ID token did not pass the checks";
    EXPECT_EQ(info.idToken->sub, provider().options().user);
    EXPECT_EQ(info.idToken->iss, provider().issuer());
    EXPECT_NE(std::find(info.idToken->aud.begin(), info.idToken->aud.end(), provider().options().clientId),
              info.idToken->aud.end());
    EXPECT_FALSE(info.accessToken);

    const auto withToken = VIRO().loginInfo(true);
    ASSERT_TRUE(withToken.accessToken);
    EXPECT_EQ(*withToken.accessToken, *viro::Controller::shared().token()->accessToken());

    VIRO().requestLogout();
    // Asking for the access token after the logout must not bring back an old one.
    const auto after = VIRO().loginInfo(true);
    EXPECT_FALSE(after.signedIn);
    EXPECT_FALSE(after.accessToken);
    EXPECT_FALSE(after.idToken);
}

TEST_F(LoginInfo, AnIdTokenForAnotherClientIsNotOffered) {
    signIn();
    auto token = viro::Controller::shared().token();
    // Without an ID token here the check below would pass for the wrong reason.
    ASSERT_TRUE(token && token->idToken());
    // The same login as seen by a controller configured for another client.
    viro::Configuration().setClientID(std::string("someone-else"));
    EXPECT_FALSE(VIRO().loginInfo().idToken);
    // With the right client ID the same token is offered again, so the claims are checked on each
    // call against the current configuration, and the refusal came from the client ID alone.
    viro::Configuration().setClientID(provider().options().clientId);
    EXPECT_TRUE(VIRO().loginInfo().idToken);
}

}  // namespace
