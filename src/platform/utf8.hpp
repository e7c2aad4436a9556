// UTF-8 validation for texts read back from the secure store.
#pragma once

#include <string_view>

namespace viro::platform {

// True when text is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isUtf8(std::string_view text);

}  // namespace viro::platform
