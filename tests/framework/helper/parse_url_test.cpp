/*
 * Checks how parseUrl() cuts the raw query of a URL into a map of names and values, with one table
 * row for each edge case.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "framework/helper/viro_helper.hpp"

namespace {

using Map = std::map<std::string, std::string>;

TEST(ParseUrl, SplitsTheRawQuery) {
    struct Case {
        std::string url;
        std::optional<Map> expected;
    };
    // Without a "?" there is no map at all, while an empty query gives one pair of empty texts. In
    // "a=1=2=3" the value stops at the second "=", and of two equal names the later one wins.
    const Case cases[] = {
        {"https://h/p", std::nullopt},
        {"https://h/p#a=b?c=d", std::nullopt},  // the "?" belongs to the fragment
        {"https://h/p?", Map{{"", ""}}},
        {"https://h/p?a=1&b=2", Map{{"a", "1"}, {"b", "2"}}},
        {"https://h/p?flag", Map{{"flag", ""}}},
        {"https://h/p?a=1&", Map{{"a", "1"}, {"", ""}}},
        {"https://h/p?a=1=2=3", Map{{"a", "1"}}},
        {"https://h/p?a=1&a=2", Map{{"a", "2"}}},
        {"https://h/p?=v", Map{{"", "v"}}},
        {"https://h/p?a=%41+b&c=d#frag=x", Map{{"a", "%41+b"}, {"c", "d"}}},  // no decoding
        {"app://cb?code=x?y&state=s", Map{{"code", "x?y"}, {"state", "s"}}},
        {"?only", Map{{"only", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(viro::VIROHelper::parseUrl(c.url), c.expected) << c.url;
}

}  // namespace
