// Reading the parameters of redirect URLs and encoding values for queries and
// form bodies.
#include <gtest/gtest.h>

#include "framework/url_query.hpp"

namespace {

using viro::ParamMap;

TEST(UrlQuery, ItemsAreDecodedWithAbsentValuesAndLastOneWins) {
    ParamMap items = viro::queryItems("app://cb?code=a%2Bb+c&error&state=1&state=2&empty=#frag");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items["code"], "a+b+c");  // "+" stays "+", "%2B" becomes "+"
    EXPECT_FALSE(items.at("error").has_value());
    EXPECT_EQ(items["state"], "2");
    EXPECT_EQ(items["empty"], "");
}

TEST(UrlQuery, NoQueryOrMalformedUrlGivesNoItems) {
    struct Case {
        const char* url;
    } cases[] = {
        {"app://cb"},             {"app://cb?"},           {"app://cb#code=1&state=2"},
        {"app://cb?a=%zz"},       {"app://cb?a=%4"},       {"app://cb?a=1#x#y"},
        {"app://cb?a=b c"},       {"app://cb?a=\"x\""},    {"1app://cb?a=1"},
        {"app://cb?a=[1]"},       {"app://cb?a=\x01"},     {"app://cb?a=\xc3\xa4"},
    };
    for (const auto& c : cases) EXPECT_TRUE(viro::queryItems(c.url).empty()) << c.url;
}

TEST(UrlQuery, WellFormedUrlsIncludeRelativeReferencesAndIpv6Hosts) {
    EXPECT_TRUE(viro::isWellFormedURL("https://[::1]:8443/a?b=c#d"));
    EXPECT_TRUE(viro::isWellFormedURL("org.orvek.app:/signin?code=1"));
    EXPECT_TRUE(viro::isWellFormedURL("?code=1&state=2"));
    EXPECT_TRUE(viro::isWellFormedURL(""));
    EXPECT_EQ(viro::queryItems("?code=1")["code"], "1");
}

TEST(UrlQuery, QueryEncodingKeepsTheQuerySetOnly) {
    EXPECT_EQ(viro::percentEncodeForQuery("openid profile"), "openid%20profile");
    EXPECT_EQ(viro::percentEncodeForQuery("org.app://cb/x?y=z&w=1"), "org.app://cb/x?y=z&w=1");
    EXPECT_EQ(viro::percentEncodeForQuery("a#b%c\"d\xc3\xa4"), "a%23b%25c%22d%C3%A4");
    EXPECT_EQ(viro::percentEncodeForQuery("Mein Programm"), "Mein%20Programm");
}

TEST(UrlQuery, FormEncodingLeavesNothingThatCouldChangeTheBody) {
    EXPECT_EQ(viro::formEncode("abc-._~XYZ019"), "abc-._~XYZ019");
    EXPECT_EQ(viro::formEncode("a+b&redirect_uri=x%y z"), "a%2Bb%26redirect_uri%3Dx%25y%20z");
}

}  // namespace
