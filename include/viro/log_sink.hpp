// Where the library's messages go.
//
// Every text the library prints (the framed blocks of the trace, the secure
// store's "error: " lines, the token endpoint's refusal, the Tavrel client's
// lines, notes about ignored settings) passes through one sink. By default
// the sink writes to standard error; the library never writes to standard
// output, which belongs to the host. A host can install its own callback, for
// instance to forward the texts to its own log, together with the lowest
// level it wants to hear.
//
// The flat C service library's crypto and printing functions (viro/core_crypto.h,
// print() in viro/openid_connect.h) write their documented diagnostics
// themselves and do not pass through this sink.
#pragma once

#include <functional>
#include <string_view>

#include <viro/export.h>

namespace viro {

enum class LogLevel : int {
    debug = 1,    // the trace blocks (Logger::setTraceEnabled) and notes of the desktop layer
    info = 2,     // the Tavrel client's outcome lines
    warning = 3,  // a refused sign-in answer, an ignored setting
    error = 4,    // secure-store failures, exceptions escaping background tasks
};

// `text` is one output call's worth of bytes exactly as the library would
// print it, line feeds included, so that the texts joined in order give the
// library's output byte for byte. The sink is called on whichever thread
// produced the message, possibly several at once, and must not call back
// into the library.
using LogSink = std::function<void(LogLevel level, std::string_view text)>;

// Sends every message of level `minimum` and above to `sink`, and drops the
// rest. An empty `sink` restores the default: standard error, with the same
// level filter.
VIRO_EXPORT void setLogSink(LogSink sink, LogLevel minimum = LogLevel::debug);

}  // namespace viro
