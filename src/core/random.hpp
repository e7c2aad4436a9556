#pragma once

#include <cstdint>

#if !VIRO_HAVE_ARC4RANDOM_UNIFORM
extern "C" uint32_t arc4random_uniform(uint32_t upperBound);
#endif

namespace viro::core {

// Uniform in [0, upperBound) from the kernel's secure source; 0 when
// upperBound < 2.
uint32_t uniformRandom(uint32_t upperBound);

}  // namespace viro::core
