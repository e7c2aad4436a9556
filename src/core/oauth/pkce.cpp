// PKCE code verifier and S256 challenge (RFC 7636), the random state, and the
// two text helpers the challenge is computed with.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <viro/openid_connect.h>

#include "core/oauth/request_core.hpp"
#include "core/random.hpp"

namespace {

// RFC 7636's unreserved characters without "~".
constexpr std::string_view kVerifierAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
constexpr std::string_view kStateAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Includes the terminating zero, so stringReplace can build a result of at most 1023 characters.
constexpr std::size_t kWorkArea = 1024;

// Returns -1 for a character that is not a hex digit, which makes hex2Base64 reject the whole
// input.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* duplicate(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

namespace viro::core {

// The verifier is both returned, so the challenge can be computed from it, and stored, because
// _requestToken later reads it back from the shared buffer. A second call replaces the stored
// value, and a code obtained with the earlier challenge then no longer matches.
std::string newCodeVerifier() {
    logger("void generateCodeVerifier(void)", "5C0E6A51-2F7B-4D0A-9C43-8E1B7D2F6A90");
    const int target = createRandomNumber();
    std::string verifier;
    verifier.reserve(static_cast<std::size_t>(target));
    while (verifier.size() < static_cast<std::size_t>(target))
        verifier.push_back(kVerifierAlphabet[uniformRandom(static_cast<uint32_t>(kVerifierAlphabet.size()))]);
    storeCodeVerifier(verifier);
    return verifier;
}

}  // namespace viro::core

extern "C" void generateCodeVerifier(void) { viro::core::newCodeVerifier(); }

// Returns a malloc'ed string the caller must free, or null on failure. The 32-byte digest becomes
// 64 hex digits, then 44 base64 characters, of which 43 are kept.
extern "C" char* generateCodeChallenge(const char* verifier) {
    if (verifier == nullptr) return nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(verifier, std::strlen(verifier), digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return nullptr;

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < digestLength; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    char* challenge = hex2Base64(hex.c_str());
    if (challenge == nullptr) return nullptr;
    // The 44th character only encodes padding bits.
    challenge[std::strlen(challenge) - 1] = '\0';
    stringReplace(challenge, "+", "-");
    stringReplace(challenge, "/", "_");
    // hex2Base64 writes '=' for each zero group, even inside the data. With the last character cut
    // off, any '=' left here stands for six zero bits, which base64 spells "A".
    stringReplace(challenge, "=", "A");
    return challenge;
}

// The caller frees the result. A length of 0 gives an empty string, a negative one null.
extern "C" char* generateOAuthState(int length) {
    if (length < 0) return nullptr;
    auto* state = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (state == nullptr) return nullptr;
    for (int i = 0; i < length; ++i)
        state[i] = kStateAlphabet[viro::core::uniformRandom(static_cast<uint32_t>(kStateAlphabet.size()))];
    state[length] = '\0';
    return state;
}

extern "C" char* hex2Base64(const char* hex) {
    if (hex == nullptr) return nullptr;
    const std::size_t digits = std::strlen(hex);
    // Grows by whole zero bytes until the bits split evenly into groups of six. "4d" has 8 bits
    // and is padded to 24: 010011, 010000 and two zero groups, giving "TQ==".
    std::size_t bitCount = 4 * digits;
    while (bitCount % 6 != 0) bitCount += 8;

    std::string bits;
    bits.reserve(bitCount);
    for (std::size_t i = 0; i < digits; ++i) {
        const int value = nibble(hex[i]);
        if (value < 0) return nullptr;
        for (int bit = 3; bit >= 0; --bit) bits.push_back((value >> bit) & 1 ? '1' : '0');
    }
    bits.resize(bitCount, '0');

    std::string out;
    out.reserve(bitCount / 6);
    for (std::size_t i = 0; i < bitCount; i += 6) {
        unsigned v = 0;
        for (std::size_t j = i; j < i + 6; ++j) v = (v << 1) | (bits[j] == '1' ? 1u : 0u);
        out.push_back(v == 0 ? '=' : kBase64Alphabet[v]);
    }
    return duplicate(out);
}

// Works in place, so text needs room for the result when to is longer than from. If the result
// does not fit the work area, text stays unchanged and the caller is not told.
extern "C" void stringReplace(char* text, const char* from, const char* to) {
    if (text == nullptr || from == nullptr || to == nullptr || *from == '\0') return;
    const std::size_t fromLength = std::strlen(from);
    const std::size_t toLength = std::strlen(to);

    char work[kWorkArea] = {};
    std::size_t used = 0;
    auto append = [&](const char* bytes, std::size_t n) {
        if (used + n > kWorkArea - 1) return false;
        std::memcpy(work + used, bytes, n);
        used += n;
        return true;
    };

    const char* cursor = text;
    while (const char* hit = std::strstr(cursor, from)) {
        if (!append(cursor, static_cast<std::size_t>(hit - cursor)) || !append(to, toLength)) return;
        // Continues after the match in the original text, so inserted text is never searched again
        // and a to that contains from cannot loop forever.
        cursor = hit + fromLength;
    }
    if (!append(cursor, std::strlen(cursor))) return;
    work[used] = '\0';
    std::memcpy(text, work, used + 1);
}
