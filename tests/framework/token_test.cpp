#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/instant.hpp"
#include "framework/keyed_archive.hpp"
#include "framework/token.hpp"

namespace {

using nlohmann::json;
using viro::Clock;
using viro::Instant;
using viro::Seconds;
using viro::Token;

const Instant kNow = viro::instantFromSeconds(1'800'000'000.25);

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::freeze(kNow); }
    void TearDown() override { Clock::thaw(); }
};

TEST_F(TokenTest, ReadsEveryMemberTextAndNumberByTheSameRules) {
    // Each value goes into a text member and a number member at once.
    struct Case {
        const char* name;
        std::optional<json> value;  // none: member missing
        std::string text;
        double number;
    };
    const Case cases[] = {
        {"string", json("abc"), "abc", 0},
        {"decimal string", json("3600"), "3600", 3600},
        {"negative fraction string", json("-1.5"), "-1.5", -1.5},
        {"exponent string", json("2e3"), "2e3", 2000},
        {"number with trailing letters", json("12abc"), "12abc", 0},
        {"empty string", json(""), "", 0},
        {"string inf", json("inf"), "inf", 0},
        {"string nan", json("nan"), "nan", 0},
        {"spaced number string", json(" 5"), " 5", 0},
        {"integer", json(42), "42", 42},
        {"negative integer", json(-7), "-7", -7},
        {"fraction", json(3.5), "3.5", 3.5},
        {"integral float", json::parse("42.0"), "42", 42},
        {"large unsigned", json(18446744073709551615ull), "18446744073709551615", 18446744073709551615.0},
        {"true", json(true), "true", 1},
        {"false", json(false), "false", 0},
        {"null", json(nullptr), "", 0},
        {"array", json::array({1, 2}), "", 0},
        {"object", json::object({{"a", 1}}), "", 0},
        {"missing", std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json response = json::object();
        if (c.value) {
            response["access_token"] = *c.value;
            response["expires_in"] = *c.value;
        }
        const Token token(response);
        EXPECT_EQ(token.accessToken(), c.text);
        EXPECT_EQ(token.accessTokenExpiresIn(), c.number);
        EXPECT_EQ(token.accessTokenExpirationDate(), kNow + Seconds(c.number));
    }
}

TEST_F(TokenTest, PutsEachResponseMemberIntoItsOwnField) {
    const json response = {
        {"error", "e"},          {"token_type", "Bearer"}, {"access_token", "at"},
        {"refresh_token", "rt"}, {"id_token", "it"},        {"expires_in", 60.5},
        {"refresh_token_expires_in", "7200"},
    };
    const Token token(response);
    EXPECT_EQ(token.error(), "e");
    EXPECT_EQ(token.tokenType(), "Bearer");
    EXPECT_EQ(token.accessToken(), "at");
    EXPECT_EQ(token.refreshToken(), "rt");
    EXPECT_EQ(token.idToken(), "it");
    EXPECT_EQ(token.accessTokenExpiresIn(), 60.5);
    EXPECT_EQ(token.refreshTokenExpiresIn(), 7200);
    // Fractions of a second are kept; there is no safety margin.
    EXPECT_EQ(token.accessTokenExpirationDate(), kNow + Seconds(60.5));
    EXPECT_EQ(token.refreshTokenExpirationDate(), kNow + Seconds(7200));
    EXPECT_FALSE(token.locked());
    ASSERT_TRUE(token.rawJSON());
    EXPECT_EQ(*token.rawJSON(), response);
}

TEST_F(TokenTest, AnswerWithoutRefreshMembersGivesARefreshTokenExpiringAtOnce) {
    const Token token(json{{"access_token", "at"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    EXPECT_EQ(token.refreshToken(), "");
    EXPECT_EQ(token.refreshTokenExpiresIn(), 0);
    EXPECT_EQ(token.refreshTokenExpirationDate(), kNow);
    EXPECT_EQ(token.error(), "");
    EXPECT_EQ(token.accessTokenExpirationDate(), kNow + Seconds(3600));
}

TEST_F(TokenTest, TopLevelValuesThatAreNotObjectsCountAsEmptyAnswers) {
    const json values[] = {json::object(), json::array({json{{"access_token", "at"}}}), json(42), json("text"),
                           json(nullptr), json()};
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        const Token token(value);
        for (const auto* text : {&token.error(), &token.tokenType(), &token.accessToken(), &token.refreshToken(),
                                 &token.idToken()})
            EXPECT_EQ(*text, "");
        EXPECT_EQ(token.accessTokenExpirationDate(), kNow);
        EXPECT_EQ(token.refreshTokenExpirationDate(), kNow);
        EXPECT_EQ(*token.rawJSON(), value);
    }
}

TEST_F(TokenTest, NegativeLifetimePutsTheExpiryInThePast) {
    const Token token(json{{"expires_in", -30}});
    EXPECT_EQ(token.accessTokenExpirationDate(), kNow - Seconds(30));
}

TEST_F(TokenTest, DescriptionMasksEveryToken) {
    const Token token(json{{"access_token", "SECRET-ACCESS"}, {"refresh_token", "SECRET-REFRESH"},
                           {"id_token", "SECRET-ID"}, {"token_type", "Bearer"}});
    const auto text = token.description();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << "a token leaked into the description";
    EXPECT_NE(text.find("Bearer"), std::string::npos);
}

void expectSameArchivedFields(const Token& a, const Token& b) {
    EXPECT_EQ(a.tokenType(), b.tokenType());
    EXPECT_EQ(a.accessToken(), b.accessToken());
    EXPECT_EQ(a.refreshToken(), b.refreshToken());
    EXPECT_EQ(a.refreshTokenExpiresIn(), b.refreshTokenExpiresIn());
    EXPECT_EQ(a.idToken(), b.idToken());
    EXPECT_EQ(a.accessTokenExpiresIn(), b.accessTokenExpiresIn());
    EXPECT_EQ(a.accessTokenExpirationDate(), b.accessTokenExpirationDate());
    EXPECT_EQ(a.refreshTokenExpirationDate(), b.refreshTokenExpirationDate());
}

TEST_F(TokenTest, ArchiveRoundTripKeepsTheEightFieldsAndDropsTheRest) {
    Clock::freeze(viro::instantFromSeconds(1'800'000'000.123456789));
    const Token original(json{{"error", "ignored"},
                              {"token_type", "Bearer"},
                              {"access_token", "at-\xC3\xA9"},
                              {"refresh_token", ""},
                              {"id_token", std::string(5000, 'x')},
                              {"expires_in", 3599.999},
                              {"refresh_token_expires_in", 1e300}});
    const auto restored = Token::fromArchive(original.archivedData());
    ASSERT_TRUE(restored);
    expectSameArchivedFields(original, *restored);
    EXPECT_FALSE(restored->error());
    EXPECT_FALSE(restored->rawJSON());
    EXPECT_FALSE(restored->locked());
}

TEST_F(TokenTest, ArchiveKeepsInstantsBitExactIncludingExtremes) {
    for (double seconds : {0.0, -1.5, 1e-300, 1.7976931348623157e308, std::numeric_limits<double>::infinity()}) {
        const Token original("Bearer", "a", "r", 1, "i", 2, viro::instantFromSeconds(seconds),
                             viro::instantFromSeconds(-seconds));
        const auto restored = Token::fromArchive(original.archivedData());
        ASSERT_TRUE(restored) << seconds;
        expectSameArchivedFields(original, *restored);
    }
}

const char* const kKeys[] = {"tokenType",           "accessToken",          "refreshToken",
                             "refreshTokenExpiresIn", "idToken",            "accessTokenExpiresIn",
                             "accessTokenExpirationDate", "refreshTokenExpirationDate"};

enum class Kind { Text, Number, Date, Absent, Skip };

Kind kindOf(const std::string& key) {
    if (key.find("Date") != std::string::npos) return Kind::Date;
    if (key.find("ExpiresIn") != std::string::npos) return Kind::Number;
    return Kind::Text;
}

// A Token archive written entry by entry; `override` changes the kind of one
// key (or leaves the key out).
viro::Bytes archiveWith(const std::string& changedKey, Kind changedKind, const char* className = "Token") {
    viro::KeyedArchiver coder(className);
    for (const std::string key : kKeys) {
        const Kind kind = key == changedKey ? changedKind : kindOf(key);
        switch (kind) {
            case Kind::Text: coder.encode(key, std::optional<std::string>("v")); break;
            case Kind::Number: coder.encode(key, std::optional<double>(1)); break;
            case Kind::Date: coder.encode(key, std::optional<Instant>(kNow)); break;
            case Kind::Absent: coder.encode(key, std::optional<std::string>()); break;
            case Kind::Skip: break;
        }
    }
    return coder.archivedData();
}

TEST_F(TokenTest, ArchiveWrittenByHandWithAllEntriesRestores) {
    EXPECT_TRUE(Token::fromArchive(archiveWith("", Kind::Skip)));
}

TEST_F(TokenTest, ArchiveMissingOrMistypingAnyEntryRestoresToNoToken) {
    for (const std::string key : kKeys) {
        for (Kind wrong : {Kind::Skip, Kind::Absent, Kind::Text, Kind::Number, Kind::Date}) {
            if (wrong == kindOf(key)) continue;
            SCOPED_TRACE(key + " as kind " + std::to_string(static_cast<int>(wrong)));
            EXPECT_FALSE(Token::fromArchive(archiveWith(key, wrong)));
        }
    }
}

TEST_F(TokenTest, ArchiveOfAnotherClassRestoresToNoToken) {
    EXPECT_FALSE(Token::fromArchive(archiveWith("", Kind::Skip, "Tokens")));
    EXPECT_FALSE(Token::fromArchive(archiveWith("", Kind::Skip, "")));
}

TEST_F(TokenTest, EveryTruncationOrExtensionOfAnArchiveRestoresToNoToken) {
    const auto data = Token(json{{"access_token", "at"}, {"expires_in", 5}}).archivedData();
    for (std::size_t size = 0; size < data.size(); ++size) {
        const viro::Bytes prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(Token::fromArchive(prefix)) << "restored from the first " << size << " bytes";
    }
    auto longer = data;
    longer.push_back(0);
    EXPECT_FALSE(Token::fromArchive(longer));
}

}  // namespace
