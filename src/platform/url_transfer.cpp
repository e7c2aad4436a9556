#include "platform/url_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <viro/settings.hpp>

#include "core/curl_support.hpp"

namespace viro::platform {
namespace {

constexpr long kMaximumRedirects = 16;

// What the callbacks collect while curl runs.
struct Collected {
    std::string body;
    std::size_t limit = 0;
    bool overLimit = false;
    HTTPHeaderFields headers;
    bool answered = false;  // any byte of an answer arrived
    const std::atomic<bool>* cancelled = nullptr;
};

// The request body, handed to curl piece by piece so that curl asks before
// sending it again.
struct Outgoing {
    std::string_view body;
    std::size_t offset = 0;
    const Collected* collected = nullptr;
};

std::size_t onSend(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& o = *static_cast<Outgoing*>(user);
    const std::size_t n = std::min(size * count, o.body.size() - o.offset);
    std::copy_n(o.body.data() + o.offset, n, buffer);
    o.offset += n;
    return n;
}

// curl sends a body again after a redirect, which is fine, and also on its
// own when a reused connection died without an answer, which is not: the
// server may have acted on it (a token request may have rotated the token).
int onRewind(void* user, curl_off_t position, int origin) {
    auto& o = *static_cast<Outgoing*>(user);
    if (origin != SEEK_SET || position != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (o.offset != 0 && !o.collected->answered) return CURL_SEEKFUNC_FAIL;
    o.offset = 0;
    return CURL_SEEKFUNC_OK;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& c = *static_cast<Collected*>(user);
    const std::size_t n = size * count;
    c.answered = true;
    if (n > c.limit - c.body.size()) {
        c.overLimit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    c.body.append(data, n);
    return n;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& c = *static_cast<Collected*>(user);
    const std::size_t n = size * count;
    c.answered = true;
    addResponseHeaderLine(c.headers, std::string_view(data, n));
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Collected*>(user)->cancelled->load() ? 1 : 0;
}

bool isToken(std::string_view text) {
    if (text.empty()) return false;
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
    });
}

bool isFieldValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

URLError makeError(URLErrorCode code, std::string_view url, std::string reason) {
    return URLError{code, urlForMessages(url), std::move(reason)};
}

URLSessionResult failure(URLErrorCode code, std::string_view url, std::string reason) {
    return URLSessionResult{std::nullopt, std::nullopt, makeError(code, url, std::move(reason))};
}

URLErrorCode codeFor(CURLcode result) {
    switch (result) {
        case CURLE_ABORTED_BY_CALLBACK: return URLErrorCode::cancelled;
        case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
        case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST: return URLErrorCode::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return URLErrorCode::cannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return URLErrorCode::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER: return URLErrorCode::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return URLErrorCode::serverCertificateUntrusted;
        case CURLE_TOO_MANY_REDIRECTS: return URLErrorCode::tooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return URLErrorCode::badServerResponse;
        default: return URLErrorCode::unknown;
    }
}

// The configuration's headers with the request's own on top, as curl lines.
// Returns the name of a field that cannot be sent, if any; values are never
// mentioned as they may be credentials.
std::optional<std::string> headerLines(const URLSessionConfiguration& configuration, const URLRequest& request,
                                       core::CurlSlist& list) {
    HTTPHeaderFields fields = configuration.httpAdditionalHeaders;
    for (const auto& [name, value] : request.allHTTPHeaderFields) fields.insert_or_assign(name, value);
    // A request with a body must not stall waiting for an interim answer.
    fields.try_emplace("Expect", "");
    for (const auto& [name, value] : fields) {
        if (!isToken(name) || !isFieldValue(value)) return name;
        // "Name:" would remove a field curl adds itself; "Name;" sends it empty.
        const std::string line = value.empty() && name != "Expect" ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) return name;
        list.release();
        list.reset(grown);
    }
    return std::nullopt;
}

void setMethodAndBody(CURL* curl, const URLRequest& request, Outgoing& outgoing) {
    const std::string& method = request.httpMethod;
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.httpBody.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        outgoing.body = request.httpBody;
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody.size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onSend);
        curl_easy_setopt(curl, CURLOPT_READDATA, &outgoing);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &onRewind);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &outgoing);
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

long milliseconds(std::chrono::milliseconds value) {
    constexpr std::chrono::milliseconds::rep kWeek = 7LL * 24 * 3600 * 1000;
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(value.count(), 1, kWeek));
}

// The request's time-out bounds the wait for a connection (the connect limit
// of the settings stays in force when it is shorter) and any silence once
// connected; the configuration's bounds the whole transfer.
void setTimeouts(CURL* curl, const URLSessionConfiguration& configuration, const URLRequest& request) {
    const long idle = milliseconds(request.timeoutInterval);
    const long connect = std::stol(settings::get(Setting::ConnectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(idle, connect));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (idle + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, milliseconds(configuration.timeoutIntervalForResource));
}

// Only a request that may be sent twice, lost on a connection that was reused
// before anything came back. Others (a token request may already have
// rotated the token) report the failure.
bool worthOneMoreTry(CURL* curl, const URLRequest& request, CURLcode result, const Collected& collected,
                     const std::atomic<bool>& cancelled) {
    if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
    if (collected.answered || cancelled.load()) return false;
    if (request.httpMethod != "GET" && request.httpMethod != "HEAD") return false;
    long newConnections = -1;
    if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections) != CURLE_OK) return false;
    return newConnections == 0;
}

}  // namespace

// Keeps the fields of the last response only: a status line starts over
// (redirects, interim 1xx answers).
void addResponseHeaderLine(HTTPHeaderFields& headers, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    const std::string name(trim(line.substr(0, colon)));
    if (name.empty()) return;  // only blanks before the colon: no field name
    const std::string value(trim(line.substr(colon + 1)));
    auto [it, inserted] = headers.try_emplace(name, value);
    if (!inserted) it->second += ", " + value;
}

std::string urlForMessages(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto authority = url.find("//");
    if (authority == std::string_view::npos) return std::string(url);
    const auto pathStart = url.find('/', authority + 2);
    const auto at = url.substr(0, pathStart).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    return std::string(url.substr(0, authority + 2)) + std::string(url.substr(at + 1));
}

URLSessionResult performTransfer(const URLSessionConfiguration& configuration, const URLRequest& request,
                                 const std::atomic<bool>& cancelled) {
    const std::string& url = request.url;
    if (!isToken(request.httpMethod)) return failure(URLErrorCode::badRequest, url, "the method is not a token");
    core::CurlSlist headers;
    if (auto field = headerLines(configuration, request, headers))
        return failure(URLErrorCode::badRequest, url, "the header field \"" + *field + "\" cannot be sent");

    core::PooledEasy curl = core::newSharedEasyHandle();
    if (!curl) return failure(URLErrorCode::unknown, url, "no transfer handle");
    CURL* h = curl.get();
    Collected collected;
    collected.limit = configuration.maximumResponseBytes;
    collected.cancelled = &cancelled;

    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK)
        return failure(URLErrorCode::badURL, url, "the URL is too long");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaximumRedirects);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    Outgoing outgoing;
    outgoing.collected = &collected;
    setMethodAndBody(h, request, outgoing);
    setTimeouts(h, configuration, request);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &collected);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    CURLcode result = cancelled.load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(h);
    if (worthOneMoreTry(h, request, result, collected, cancelled)) {
        // A server may close an idle kept connection just as it is reused;
        // a request it never answered is sent once more on a new one.
        collected.body.clear();
        collected.headers.clear();
        outgoing.offset = 0;
        detail[0] = '\0';
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        result = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    }
    if (collected.overLimit)
        return failure(URLErrorCode::dataLengthExceedsMaximum, url,
                       "the response is larger than " + std::to_string(collected.limit) + " bytes");
    if (result != CURLE_OK) {
        std::string reason = curl_easy_strerror(result);
        if (detail[0] != '\0') reason += ": " + std::string(detail);
        return failure(codeFor(result), url, std::move(reason));
    }

    HTTPURLResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.statusCode);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : url;
    response.allHeaderFields = std::move(collected.headers);
    return URLSessionResult{std::move(collected.body), std::move(response), std::nullopt};
}

}  // namespace viro::platform
