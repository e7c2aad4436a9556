// The library's one way out for messages (see viro/log_sink.hpp), on the lowest
// floor so that every part of the library can use it.
#pragma once

#include <string_view>

#include <viro/log_sink.hpp>

namespace viro {

// Hands `text` to the installed sink when its level passes the filter.
void logOutput(LogLevel level, std::string_view text);

}  // namespace viro
