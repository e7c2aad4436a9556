// Life of a request record: create, add header fields, cancel, destroy.
#include <cstdlib>
#include <cstring>

#include "core/curl_support.hpp"
#include "core/http_internal.hpp"

namespace {

using viro::core::http::allocateZeroed;

char* copyText(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void freeHeaderList(HttpHeaderField* node) {
    while (node != nullptr) {
        HttpHeaderField* next = node->next;
        std::free(node->line);  // null for request fields, whose strings are the caller's
        std::free(node);
        node = next;
    }
}

}  // namespace

// CURL_GLOBAL_ALL is what this API promises; the shared start-up uses the
// default set, which libcurl defines to be the same.
static_assert(CURL_GLOBAL_ALL == CURL_GLOBAL_DEFAULT);

extern "C" bool http_init(void) {
    viro::core::ensureCurlGlobalInit();
    return true;
}

extern "C" HttpRequest* _httpCreateRequest(const char* url, const char* method, char* body, std::int32_t bodyLength,
                                           HttpProgressCallback progressCallback, std::uint64_t userData1,
                                           std::uint64_t userData2, std::uint64_t userData3) {
    if (url == nullptr || method == nullptr) return nullptr;
    // A negative length would make the transfer read the body up to some
    // zero byte (POST) or declare an unknown size (PUT).
    if (body != nullptr && bodyLength < 0) return nullptr;
    auto* block = static_cast<viro::core::http::RequestBlock*>(std::calloc(1, sizeof(viro::core::http::RequestBlock)));
    if (block == nullptr) return nullptr;
    HttpRequest* request = &block->record;
    request->cancelled = 0;
    request->url = copyText(url);
    request->method = copyText(method);
    if (request->url == nullptr || request->method == nullptr) {
        http_destroy_request(request);  // the body is still the caller's
        return nullptr;
    }
    if (body != nullptr) {
        request->bodySize = bodyLength;
        request->body = body;
    }
    request->progressCallback = progressCallback;
    request->userData1 = userData1;
    request->userData2 = userData2;
    request->userData3 = userData3;
    request->statusCode = -1;
    return request;
}

extern "C" bool _httpAddHeaderField(HttpRequest* request, const char* name, const char* value) {
    if (request == nullptr || name == nullptr || value == nullptr) return false;
    auto* node = static_cast<HttpHeaderField*>(allocateZeroed(sizeof(HttpHeaderField)));
    if (node == nullptr) return false;
    node->name = name;
    node->value = value;
    viro::core::http::insertHeaderField(&request->requestHeaders, node);
    return true;
}

extern "C" bool http_set_stall_limit(HttpRequest* request, std::int32_t seconds) {
    if (request == nullptr || seconds < 0) return false;
    viro::core::http::blockOf(request)->stallLimitSeconds = seconds;
    return true;
}

extern "C" void http_cancel_request(HttpRequest* request) {
    if (request != nullptr) viro::core::http::cancelFlag(request).store(1);
}

extern "C" void http_destroy_request(HttpRequest* request) {
    if (request == nullptr) return;
    std::free(request->url);
    std::free(request->method);
    std::free(request->body);
    std::free(request->response);
    std::free(request->redirectUrl);
    freeHeaderList(request->requestHeaders);
    freeHeaderList(request->responseHeaders);
    std::free(viro::core::http::blockOf(request));
}
