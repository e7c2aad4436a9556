/*
 * Exercises the helpers behind the authorization request one at a time: the code challenge, the
 * hex to base64 step, in-place text replacement, random numbers, the code verifier and the state
 * value. Helpers that return a C string hand over a block from the C heap, which take() copies and
 * frees. The verifier lands in the global codeVerifier buffer instead, so its test reads that
 * buffer after each call. Deterministic helpers are compared with fixed answers, random ones are
 * drawn often enough that a missing value would show.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <viro/openid_connect.h>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of the block; the copy is made before the owner frees it. Null becomes "<null>",
// so a refusal cannot pass for an empty result.
std::string take(char* text) {
    CText owner(text);
    return text ? std::string(text) : std::string("<null>");
}

constexpr std::string_view kVerifierAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";

TEST(CodeChallenge, MatchesTheRfc7636AppendixBVector) {
    EXPECT_EQ(take(generateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// A SHA-256 digest has 256 bits, which fill 42 groups of six and part of a 43rd, hence 43
// characters once padding is gone.
TEST(CodeChallenge, IsAlways43UrlSafeCharactersWithoutPadding) {
    // Digests whose last group is zero bits exercise the "=" -> "A" step.
    for (int i = 0; i < 2000; ++i) {
        const std::string challenge = take(generateCodeChallenge(std::to_string(i).c_str()));
        ASSERT_EQ(challenge.size(), 43u) << i;
        EXPECT_EQ(challenge.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << challenge;
    }
}

TEST(Hex2Base64, EncodesTheBitsOfHexDigits) {
    struct Case {
        const char* hex;
        const char* expected;
    };
    // Bits are filled up with zeros to a whole group: "ff" becomes 111111 110000, that is "/w",
    // and "==" completes the block of four.
    const Case cases[] = {
        {"00", "===="},  // every zero group is written as "="
        {"ff", "/w=="},
        {"FF", "/w=="},
        {"4142", "QUI="},
        {"abc", "q8"},  // 12 bits: already a multiple of 6, nothing appended
        {"", ""},
        {"414243", "QUJD"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(hex2Base64(c.hex)), c.expected) << c.hex;
}

TEST(Hex2Base64, RefusesNonHexInput) {
    EXPECT_EQ(hex2Base64("4g"), nullptr);
    EXPECT_EQ(hex2Base64(nullptr), nullptr);
}

TEST(StringReplace, ReplacesEveryNonOverlappingOccurrenceInPlace) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    // Matching runs left to right and does not look again at inserted text: "aaa" gives "b" plus
    // the leftover "a", and "b" to "bcd" ends after one step.
    const Case cases[] = {
        {"a+b+c", "+", "-", "a-b-c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"xyz", "q", "r", "xyz"},
        {"=x=", "=", "", "x"},
        {"ab", "b", "bcd", "abcd"},
        {"abc", "", "z", "abc"},  // an empty pattern changes nothing
    };
    for (const auto& c : cases) {
        char buffer[64] = {};
        std::strcpy(buffer, c.text);
        stringReplace(buffer, c.from, c.to);
        EXPECT_STREQ(buffer, c.expected) << c.text << " / " << c.from;
    }
}

TEST(StringReplace, LeavesTextUnchangedWhenTheResultWouldExceed1023Characters) {
    // Doubling 600 characters would give 1200, over the limit, while the 4096-byte buffer has
    // room, so only the limit can stop the replacement.
    std::string text(600, 'a');
    std::string buffer(4096, '\0');
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    stringReplace(buffer.data(), "a", "bb");
    EXPECT_STREQ(buffer.c_str(), text.c_str());
}

TEST(RandomNumbers, BoundedFunctionHonoursItsBounds) {
    EXPECT_EQ(arc4random_uniform(0), 0u);
    EXPECT_EQ(arc4random_uniform(1), 0u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t r = arc4random_uniform(128);
        ASSERT_LT(r, 128u);
        seen.insert(r);
    }
    // About 156 draws fall on each of the 128 values, so a value that never turns up means it
    // cannot be produced.
    EXPECT_EQ(seen.size(), 128u);
}

TEST(RandomNumbers, VerifierLengthCoversExactly43To127) {
    std::set<int> seen;
    for (int i = 0; i < 20000; ++i) {
        const int n = createRandomNumber();
        ASSERT_GE(n, 43);
        ASSERT_LE(n, 127);
        seen.insert(n);
    }
    // Both ends are included: 127 - 43 + 1 = 85 lengths.
    EXPECT_EQ(seen.size(), 85u);
}

TEST(CodeVerifier, IsANewVerifierFromTheUnreservedSetEachTime) {
    std::set<std::string> verifiers;
    std::set<std::size_t> lengths;
    for (int i = 0; i < 3000; ++i) {
        std::memset(codeVerifier, 'X', sizeof codeVerifier);  // leftovers must not survive
        generateCodeVerifier();
        const std::string v = codeVerifier;
        ASSERT_GE(v.size(), 43u);
        ASSERT_LE(v.size(), 127u);
        ASSERT_EQ(v.find_first_not_of(kVerifierAlphabet), std::string::npos) << v;
        // The whole rest of the buffer must be zero, not just the terminator, so a shorter
        // verifier leaves nothing of a longer one behind.
        for (std::size_t j = v.size(); j < sizeof codeVerifier; ++j) ASSERT_EQ(codeVerifier[j], '\0');
        verifiers.insert(v);
        lengths.insert(v.size());
    }
    EXPECT_EQ(verifiers.size(), 3000u);
    EXPECT_GT(lengths.size(), 60u);
}

TEST(OAuthState, HasTheRequestedLengthFromTheStateAlphabet) {
    std::set<std::string> states;
    std::set<char> characters;
    for (int i = 0; i < 500; ++i) {
        const std::string s = take(generateOAuthState(128));
        ASSERT_EQ(s.size(), 128u);
        ASSERT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                  std::string::npos);
        states.insert(s);
        characters.insert(s.begin(), s.end());
    }
    EXPECT_EQ(states.size(), 500u);
    EXPECT_EQ(characters.size(), 62u);
    // Length zero is a valid request and yields an allocated empty string; a negative length
    // yields null, so there is nothing to free.
    EXPECT_EQ(take(generateOAuthState(0)), "");
    EXPECT_EQ(generateOAuthState(-1), nullptr);
}

}  // namespace
