// Where the Tavrel client writes the outcome of its requests.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <viro/url_session.hpp>

namespace viro {

// The lines written for one completed request, each ending in "\n": the body
// line (only when a body is present), the response line, the error line.
std::string tavrelOutputLines(const URLSessionResult& result);

// Receives the lines of each completed request as one block. The default
// hands them to the library's log sink as one message, so the lines of two
// requests never interleave within a block. Tests install their own; an empty
// function returns to the default.
using TavrelOutputSink = std::function<void(const std::string& lines)>;
void setTavrelOutputSink(TavrelOutputSink sink);

// Hands the lines to the sink in force.
void writeTavrelOutput(const std::string& lines);

// The text of `bytes` when they are valid UTF-8.
std::optional<std::string> utf8String(const std::string& bytes);

}  // namespace viro
