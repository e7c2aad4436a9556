#include <gtest/gtest.h>

#include <string>

#include <viro/error.hpp>

#include "framework/viro_configuration.hpp"

namespace {

using viro::Configuration;
using viro::VIROConfiguration;

// Each case runs in its own process, so the shared configuration starts fresh.
class ConfigurationTest : public ::testing::Test {
protected:
    void TearDown() override {
        Configuration().clean();
        Configuration().setIsProduction(false);
        Configuration().setIsMediumSecure(false);
    }
};

TEST_F(ConfigurationTest, StartsEmptyAndIsOneObject) {
    auto& c = VIROConfiguration::shared();
    EXPECT_EQ(&c, &Configuration());
    EXPECT_FALSE(c.clientID());
    EXPECT_FALSE(c.clientSecret());
    EXPECT_FALSE(c.redirectURI());
    EXPECT_FALSE(c.scope());
    EXPECT_FALSE(c.codeVerifier());
    EXPECT_FALSE(c.codeChallenge());
    EXPECT_FALSE(c.isProduction());
    EXPECT_FALSE(c.isMediumSecure());
}

TEST_F(ConfigurationTest, CleanForgetsTheTextsAndKeepsTheSwitches) {
    auto& c = Configuration();
    c.setClientID("id");
    c.setClientSecret("secret");
    c.setRedirectURI("app://cb");
    c.setScope("openid");
    c.setCodeVerifier("v");
    c.setCodeChallenge("ch");
    c.setIsProduction(true);
    c.setIsMediumSecure(true);
    c.clean();
    EXPECT_FALSE(c.clientID());
    EXPECT_FALSE(c.clientSecret());
    EXPECT_FALSE(c.redirectURI());
    EXPECT_FALSE(c.scope());
    EXPECT_FALSE(c.codeVerifier());
    EXPECT_FALSE(c.codeChallenge());
    EXPECT_TRUE(c.isProduction());
    EXPECT_TRUE(c.isMediumSecure());
}

TEST_F(ConfigurationTest, CredentialIsBase64OfIdColonSecret) {
    struct Case {
        std::string id, secret, credential;
    };
    const Case cases[] = {
        {"client", "secret", "Y2xpZW50OnNlY3JldA=="},
        {"client", "secre", "Y2xpZW50OnNlY3Jl"},
        {"client", "secr", "Y2xpZW50OnNlY3I="},
        {"", "", "Og=="},
        // A colon in the id stays as it is: the decoded form has two.
        {"a:b", "c", "YTpiOmM="},
        // Non-ASCII is encoded as its UTF-8 bytes ("p\u00E4" = 70 C3 A4).
        {"id", "p\xC3\xA4", "aWQ6cMOk"},
    };
    for (const auto& c : cases) {
        Configuration().setClientID(c.id);
        Configuration().setClientSecret(c.secret);
        EXPECT_EQ(Configuration().cridential(), c.credential) << c.id;
    }
}

TEST_F(ConfigurationTest, LongCredentialHasNoLineBreaks) {
    Configuration().setClientID(std::string(300, 'i'));
    Configuration().setClientSecret(std::string(300, 's'));
    const auto credential = Configuration().cridential();
    EXPECT_EQ(credential.size(), (601 + 2) / 3 * 4);
    EXPECT_EQ(credential.find_first_of("\r\n"), std::string::npos);
}

TEST_F(ConfigurationTest, CredentialFromAbsentValuesIsAnError) {
    struct Case {
        std::optional<std::string> id, secret;
    };
    for (const auto& c : {Case{std::nullopt, "secret"}, Case{"id", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        Configuration().setClientID(c.id);
        Configuration().setClientSecret(c.secret);
        try {
            (void)Configuration().cridential();
            ADD_FAILURE() << "a credential was built from absent values";
        } catch (const viro::Error& e) {
            EXPECT_EQ(e.domain(), "Client configuration");
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.underlyingErrorKey(), "A7C03E5B9D14");
        }
    }
}

TEST_F(ConfigurationTest, CleanedConfigurationGivesNoCredential) {
    Configuration().setClientID("id");
    Configuration().setClientSecret("secret");
    Configuration().clean();
    EXPECT_THROW((void)Configuration().cridential(), viro::Error);
}

TEST_F(ConfigurationTest, DescriptionMasksTheClientSecret) {
    Configuration().setClientID("my-client");
    Configuration().setClientSecret("TOP-SECRET-VALUE");
    const auto text = Configuration().description();
    EXPECT_NE(text.find("my-client"), std::string::npos);
    EXPECT_EQ(text.find("TOP-SECRET-VALUE"), std::string::npos);
}

}  // namespace
