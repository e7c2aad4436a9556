// The callbacks libcurl drives during a transfer: body, header lines, upload
// data and progress, plus the small helpers they grow and trim text with.
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/http_internal.hpp"

namespace viro::core::http {
namespace {

std::atomic<ReallocFunction> reallocFunction{nullptr};

// size * count, or false when it does not fit.
bool multiply(std::size_t size, std::size_t count, std::size_t* product) {
    return !__builtin_mul_overflow(size, count, product);
}

std::int64_t truncated(double value) {
    // Converting NaN or an out-of-range double is undefined; both mean a
    // counter the transfer engine does not know.
    constexpr double limit = 9223372036854775807.0;
    if (!std::isfinite(value) || value >= limit || value <= -limit) return 0;
    return static_cast<std::int64_t>(value);
}

}  // namespace

void setReallocForTesting(ReallocFunction function) { reallocFunction.store(function); }

void* allocateZeroed(std::size_t size) {
    void* block = customRealloc(nullptr, size);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void insertHeaderField(HttpHeaderField** head, HttpHeaderField* node) {
    if (*head == nullptr) {
        *head = node;
        return;
    }
    node->next = (*head)->next;
    (*head)->next = node;
}

std::size_t writeHeaderCallback(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* request = static_cast<HttpRequest*>(userData);
    std::size_t n = 0;
    if (!multiply(size, count, &n) || n > std::numeric_limits<std::size_t>::max() - 2) return 0;
    auto* node = static_cast<HttpHeaderField*>(allocateZeroed(sizeof(HttpHeaderField)));
    if (node == nullptr) return 0;
    auto* line = static_cast<char*>(allocateZeroed(n + 2));
    if (line == nullptr) {
        std::free(node);
        return 0;
    }
    if (n > 0) std::memcpy(line, data, n);
    trim(line);
    // The text ends at the first zero byte, so a colon hidden behind an
    // embedded zero never splits a line.
    const std::size_t length = std::strlen(line);
    if (length < 3) {  // the empty line closing the block, or noise
        std::free(line);
        std::free(node);
        return n;
    }
    char* colon = static_cast<char*>(std::memchr(line, ':', length));
    char* rest = line + length;
    if (colon != nullptr) {
        *colon = '\0';
        rest = trim(colon + 1);
    }
    node->line = line;
    node->name = line;
    node->value = rest;
    insertHeaderField(&request->responseHeaders, node);
    return n;
}

std::size_t ReadMemoryCallback(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto* source = static_cast<UploadSource*>(userData);
    std::size_t room = 0;
    if (!multiply(size, count, &room)) room = std::numeric_limits<std::size_t>::max();
    if (source->remaining <= 0) return 0;
    const auto remaining = static_cast<std::uint64_t>(source->remaining);
    const std::size_t n = remaining < room ? static_cast<std::size_t>(remaining) : room;
    std::memcpy(buffer, source->position, n);
    source->position += n;
    source->remaining -= static_cast<std::int64_t>(n);
    return n;
}

int xferinfo(void* userData, std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal,
             std::int64_t uploadNow) {
    auto* request = static_cast<HttpRequest*>(userData);
    request->uploadTotal = uploadTotal;
    request->uploadNow = uploadNow;
    request->downloadTotal = downloadTotal;
    request->downloadNow = downloadNow;
    if (request->progressCallback != nullptr) request->progressCallback(request);
    return cancelFlag(request).load();
}

}  // namespace viro::core::http

extern "C" std::size_t onWriteCallback(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* request = static_cast<HttpRequest*>(userData);
    std::size_t n = 0;
    if (!viro::core::http::multiply(size, count, &n)) return 0;
    const std::uint64_t collected = request->responseSize;
    // Room for collected + n bytes and the trailing zero must be countable.
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    if (collected >= most || n >= most - collected) return 0;
    const std::size_t total = static_cast<std::size_t>(collected) + n;
    auto* grown = static_cast<char*>(customRealloc(request->response, total + 1));
    if (grown == nullptr) return 0;  // libcurl turns this into its write error
    request->response = grown;
    if (n > 0) std::memcpy(grown + collected, data, n);
    grown[total] = '\0';
    request->responseSize = total;
    request->dataFlag = 0;
    return n;
}

extern "C" int networkTransferProgress(void* request, double downloadTotal, double downloadNow, double uploadTotal,
                                       double uploadNow) {
    using viro::core::http::truncated;
    return viro::core::http::xferinfo(request, truncated(downloadTotal), truncated(downloadNow),
                                      truncated(uploadTotal), truncated(uploadNow));
}

extern "C" void* customRealloc(void* pointer, std::size_t size) {
    // realloc(p, 0) may free p and return null, which callers would read as
    // "out of memory, p still valid". A one-byte block keeps both promises.
    if (size == 0) size = 1;
    const auto replacement = viro::core::http::reallocFunction.load();
    if (replacement != nullptr) return replacement(pointer, size);
    return pointer != nullptr ? std::realloc(pointer, size) : std::malloc(size);
}

extern "C" char* trim(char* text) {
    if (text == nullptr) return text;
    std::size_t length = std::strlen(text);
    // isspace takes an unsigned char value; plain char may be negative.
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) --length;
    text[length] = '\0';
    return text;
}
