// Pieces of the HTTP request API shared between its files and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <viro/http_request.h>

namespace viro::core::http {

// The block _httpCreateRequest hands out: the published record first, then
// what the library keeps per request beyond it. Callers only ever hold a
// pointer to the record, so its layout stays exactly as published.
struct RequestBlock {
    HttpRequest record;
    std::int32_t stallLimitSeconds;  // 0: none
};
static_assert(offsetof(RequestBlock, record) == 0, "a record pointer is a block pointer");

// Only for records made by _httpCreateRequest.
inline RequestBlock* blockOf(HttpRequest* request) { return reinterpret_cast<RequestBlock*>(request); }

// The caller's record stays a plain C struct; the one field written across
// threads is reached through atomic_ref so both sides agree on it.
inline std::atomic_ref<std::int32_t> cancelFlag(HttpRequest* request) {
    return std::atomic_ref<std::int32_t>(request->cancelled);
}

// The first node stays at the head; later nodes go directly behind it.
void insertHeaderField(HttpHeaderField** head, HttpHeaderField* node);

// A zero-filled block from the receivers' allocator, or null.
void* allocateZeroed(std::size_t size);

// What a PUT still has to send; lives for one perform.
struct UploadSource {
    const char* position;
    std::int64_t remaining;
};

// libcurl callbacks that callers never see.
std::size_t writeHeaderCallback(char* data, std::size_t size, std::size_t count, void* request);
std::size_t ReadMemoryCallback(char* buffer, std::size_t size, std::size_t count, void* source);
int xferinfo(void* request, std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal,
             std::int64_t uploadNow);

// Replaces the allocator behind customRealloc and the header receiver, so
// tests can make memory run out mid-transfer; null restores realloc.
using ReallocFunction = void* (*)(void*, std::size_t);
void setReallocForTesting(ReallocFunction function);

}  // namespace viro::core::http
