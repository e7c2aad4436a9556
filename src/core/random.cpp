// Bounded random numbers for the PKCE verifier and the state.
//
// glibc 2.36 and later export arc4random_uniform() with exactly the contract
// the request core needs (uniform below the bound, 0 for bounds below 2, fed
// by the kernel's getrandom). Defining our own would interpose libc's symbol
// for the whole process, so we only provide one where libc has none.
#include <cstdint>
#include <cstdlib>

#include <viro/openid_connect.h>

#include "core/random.hpp"

#if !VIRO_HAVE_ARC4RANDOM_UNIFORM
#include <sys/random.h>

#include <cerrno>

namespace {

uint32_t secureRandom32() {
    uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t have = 0;
    while (have < sizeof value) {
        const ssize_t got = getrandom(bytes + have, sizeof value - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // Without the kernel's generator no secret can be made safely.
            std::abort();
        }
    }
    return value;
}

}  // namespace

extern "C" VIRO_EXPORT uint32_t arc4random_uniform(uint32_t upperBound) {
    if (upperBound < 2) return 0;
    const uint32_t min = (0u - upperBound) % upperBound;  // 2^32 mod upperBound
    uint32_t r;
    do {
        r = secureRandom32();
    } while (r < min);
    return r % upperBound;
}
#endif

namespace viro::core {

uint32_t uniformRandom(uint32_t upperBound) { return arc4random_uniform(upperBound); }

}  // namespace viro::core

extern "C" int createRandomNumber(void) {
    uint32_t r;
    do {
        r = viro::core::uniformRandom(128);
    } while (r < 43);
    return static_cast<int>(r);
}
