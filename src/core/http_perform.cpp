// Performing a request record: one libcurl transfer and the mapping of its
// outcome to a result word.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/curl_support.hpp"
#include "core/http_internal.hpp"

namespace {

using viro::core::PooledEasy;
using viro::core::CurlSlist;
namespace http = viro::core::http;

constexpr int kNetworkingApi = 2;
constexpr int kLibCurl = 33;
constexpr int kHttpResponse = 68;
constexpr int kConnectionFailed = 7;

Result transferFailure(CURLcode code) { return result_create(kLibCurl, kConnectionFailed, code); }

bool containsLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// "name: value" for every field, in list order. Refuses the whole list rather
// than sending part of it, and refuses line breaks, which would smuggle extra
// header lines or a second request into the stream.
CURLcode buildHeaderList(const HttpHeaderField* field, CurlSlist* list) {
    for (; field != nullptr; field = field->next) {
        if (containsLineBreak(field->name) || containsLineBreak(field->value)) return CURLE_BAD_FUNCTION_ARGUMENT;
        const std::size_t size = std::strlen(field->name) + std::strlen(field->value) + 3;
        char* text = static_cast<char*>(std::calloc(1, size));
        if (text == nullptr) return CURLE_OUT_OF_MEMORY;
        std::strcat(std::strcat(std::strcpy(text, field->name), ": "), field->value);
        curl_slist* grown = curl_slist_append(list->get(), text);
        std::free(text);
        if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
        if (list->get() == nullptr) list->reset(grown);
    }
    return CURLE_OK;
}

// Connecting is bounded by the connect time-out setting (applied with the
// other transport settings). The transfer itself has no time limit: long
// polls and slow downloads end when the server is done or the caller
// cancels. A caller may ask for a stall limit instead: the transfer is given
// up once it moved less than one byte per second for that many seconds.
void applyTimeouts(CURL* handle, std::int32_t stallLimitSeconds) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, stallLimitSeconds > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimitSeconds));
}

// Cookies are credentials. libcurl creates a missing jar with the umask's
// mode and keeps the mode of an existing one, so the file is made, or
// narrowed, to the owner's read and write before libcurl writes to it.
void keepCookieFilePrivate(const char* path) {
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    };
    // No symbolic links: the library changes the mode of no file but the
    // one it was given.
    const Descriptor file{::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600)};
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if ((status.st_mode & 077) != 0) ::fchmod(file.fd, status.st_mode & 0700);
}

void applyCommonOptions(CURL* handle, HttpRequest* request) {
    curl_easy_setopt(handle, CURLOPT_URL, request->url);
    // This is an HTTP client: other schemes in a caller's URL (file, ftp,
    // smtp, ...) must not turn it into a reader of local files or a sender of
    // mail.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (request->cookieFile != nullptr) {
        keepCookieFilePrivate(request->cookieFile);
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, request->cookieFile);
        curl_easy_setopt(handle, CURLOPT_COOKIEJAR, request->cookieFile);
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &http::writeHeaderCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onWriteCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, request);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, request);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &http::xferinfo);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, request);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    applyTimeouts(handle, http::blockOf(request)->stallLimitSeconds);
}

void applyMethod(CURL* handle, HttpRequest* request, http::UploadSource* upload) {
    if (std::strcmp(request->method, "POST") == 0) {
        // Size first, so bodies with zero bytes are copied whole; a missing
        // body is sent as an empty one rather than read from elsewhere.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->bodySize));
        curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request->body != nullptr ? request->body : "");
    } else if (std::strcmp(request->method, "PUT") == 0) {
        *upload = http::UploadSource{request->body, request->bodySize};
        // An upload over HTTP is a PUT.
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &http::ReadMemoryCallback);
        curl_easy_setopt(handle, CURLOPT_READDATA, upload);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request->bodySize));
    }
}

Result mapCompletedTransfer(CURL* handle, HttpRequest* request) {
    switch (request->statusCode) {
    case 304:
        return result_createSuccess(kNetworkingApi);
    case 403:
        return result_create(kHttpResponse, 12, 12);
    case 401:
        return result_create(kHttpResponse, 13, 13);
    default:
        break;
    }
    char* target = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr || *target == '\0')
        return result_createSuccess(kNetworkingApi);
    const std::size_t size = std::strlen(target) + 1;
    request->redirectUrl = static_cast<char*>(std::malloc(size));
    if (request->redirectUrl == nullptr) return transferFailure(CURLE_OUT_OF_MEMORY);
    std::memcpy(request->redirectUrl, target, size);
    return result_create(kHttpResponse, 14, 0);
}

}  // namespace

extern "C" Result _httpPerformRequest(HttpRequest* request) {
    if (request == nullptr) return transferFailure(CURLE_BAD_FUNCTION_ARGUMENT);
    // Status and target describe the latest response only; until one
    // arrives, there is none.
    request->statusCode = 0;
    std::free(request->redirectUrl);
    request->redirectUrl = nullptr;

    // Declared before the handle, so the handle never outlives the list and
    // the upload source it points to.
    CurlSlist headers;
    http::UploadSource upload{nullptr, 0};
    PooledEasy handle = viro::core::newSharedEasyHandle();
    if (!handle) return transferFailure(CURLE_FAILED_INIT);
    // The cookies read stay in the handle, and only its clean-up writes the
    // jar, so a handle that saw a jar is not lent out again.
    if (request->cookieFile != nullptr) handle.get_deleter().reusable = false;
    applyCommonOptions(handle.get(), request);
    applyMethod(handle.get(), request, &upload);
    if (const CURLcode built = buildHeaderList(request->requestHeaders, &headers); built != CURLE_OK)
        return transferFailure(built);
    if (headers) curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_PRIVATE, request);

    const CURLcode outcome = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    request->statusCode = static_cast<std::int32_t>(status);

    const Result result = outcome == CURLE_OK ? mapCompletedTransfer(handle.get(), request) : transferFailure(outcome);
    // Cleaning up the handle writes the cookie jar before the caller looks.
    handle.reset();
    return result;
}
