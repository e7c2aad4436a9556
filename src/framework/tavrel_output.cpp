/*
 * Turns a finished request into a block of lines and hands it to one process-wide sink, or to the
 * log at info level while no sink is installed. A mutex guards the sink, which can be replaced
 * while requests are finishing.
 */
#include "framework/tavrel_output.hpp"

#include <mutex>

#include "core/log_output.hpp"

namespace viro {
namespace {

std::mutex sinkMutex;
TavrelOutputSink installedSink;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8String(const std::string& bytes) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char lead = at(i);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and leads above 0xF4 would pass
        // U+10FFFF.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07;
        else return std::nullopt;
        if (i + length > bytes.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if (!isContinuation(at(i + k))) return std::nullopt;
            value = (value << 6) | (at(i + k) & 0x3F);
        }
        // Refuses overlong forms and surrogates: E0 80 80 gives 0, below 0x800, and ED A0 80 gives
        // 0xD800.
        const char32_t minimum = length == 3 ? 0x800 : (length == 4 ? 0x10000 : 0x80);
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        i += length;
    }
    return bytes;
}

std::string tavrelOutputLines(const URLSessionResult& result) {
    std::string lines;
    // A body that is not valid UTF-8 still yields its line, left empty.
    if (result.data) lines += utf8String(*result.data).value_or("") + "\n";
    lines += (result.response ? result.response->description() : "nil") + "\n";
    lines += (result.error ? result.error->description() : "nil") + "\n";
    return lines;
}

void setTavrelOutputSink(TavrelOutputSink sink) {
    std::lock_guard guard(sinkMutex);
    installedSink = std::move(sink);
}

void writeTavrelOutput(const std::string& lines) {
    TavrelOutputSink sink;
    {
        std::lock_guard guard(sinkMutex);
        // Copied so that the sink runs without the lock and may itself call setTavrelOutputSink.
        sink = installedSink;
    }
    if (sink) sink(lines);
    else logOutput(LogLevel::info, lines);
}

}  // namespace viro
