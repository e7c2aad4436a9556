// Restores tokens from arbitrary bytes, as the token store does with whatever
// the secure store hands back. Whatever restores must archive again to bytes
// that restore to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/keyed_archive.hpp"
#include "framework/token.hpp"

namespace {

// Compares bit patterns because == would reject a NaN that was restored exactly and would accept
// 0.0 for -0.0. The has_value comparison comes first, so once a is known to hold a value, b does
// too and both can be dereferenced.
bool sameBits(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

// Goes through seconds as double to reach the overload above; an empty instant stays empty and
// matches only another empty one.
bool sameBits(const std::optional<viro::Instant>& a, const std::optional<viro::Instant>& b) {
    auto seconds = [](const std::optional<viro::Instant>& i) {
        return i ? std::optional<double>(viro::secondsSinceEpoch(*i)) : std::nullopt;
    };
    return sameBits(seconds(a), seconds(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const viro::Bytes bytes(data, data + size);
    // Runs before the token check so that decoding is also exercised on archives that do not
    // restore as a token.
    if (auto archive = viro::KeyedUnarchiver::open(bytes)) (void)archive->decodeText("accessToken");

    const auto token = viro::Token::fromArchive(bytes);
    if (!token) return 0;
    // The reference is the first restored token, not the input bytes, which may differ from what
    // archivedData writes.
    const auto again = viro::Token::fromArchive(token->archivedData());
    if (!again || again->tokenType() != token->tokenType() || again->accessToken() != token->accessToken() ||
        again->refreshToken() != token->refreshToken() || again->idToken() != token->idToken() ||
        !sameBits(again->refreshTokenExpiresIn(), token->refreshTokenExpiresIn()) ||
        !sameBits(again->accessTokenExpiresIn(), token->accessTokenExpiresIn()) ||
        !sameBits(again->accessTokenExpirationDate(), token->accessTokenExpirationDate()) ||
        !sameBits(again->refreshTokenExpirationDate(), token->refreshTokenExpirationDate()))
        std::abort();
    return 0;
}
