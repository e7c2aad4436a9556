// HTTPS sessions for calling the provider's web APIs.
//
// A URLSession sends URLRequests with the headers of its configuration added
// to every request, either synchronously (data) or as a task whose completion
// runs on a background thread (dataTask + resume):
//
//   viro::URLSessionConfiguration config = viro::URLSessionConfiguration::defaultConfiguration();
//   config.httpAdditionalHeaders["Accept"] = "application/json";
//   viro::URLSession session(config);
//   viro::URLSessionResult result = session.data(viro::URLRequest("https://api.example.test/v1/items"));
//   if (result.error) { ... } else { use result.response->statusCode, *result.data }
//
// Only https URLs are loaded, redirects included; the peer's certificate and
// host name are always verified against the CA bundle setting. Header values
// (such as a bearer token) never appear in a description or an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <viro/export.h>

namespace viro {

// HTTP field names compare without regard to case.
struct VIRO_EXPORT HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using HTTPHeaderFields = std::map<std::string, std::string, HeaderNameLess>;

struct VIRO_EXPORT URLRequest {
    URLRequest() = default;
    explicit URLRequest(std::string url, std::chrono::milliseconds timeoutInterval = std::chrono::seconds(60));

    std::string url;
    std::string httpMethod = "GET";
    // Sent as given; a field also among the session's additional headers
    // replaces that one.
    HTTPHeaderFields allHTTPHeaderFields;
    std::string httpBody;
    // How long the request may stay idle: the longest wait for the
    // connection and, once connected, for the next byte.
    std::chrono::milliseconds timeoutInterval = std::chrono::seconds(60);
};

struct VIRO_EXPORT URLSessionConfiguration {
    // No additional headers, the whole-transfer time-out of the
    // VIRO_TOTAL_TIMEOUT_MS setting in force, a 64 MiB response limit.
    static URLSessionConfiguration defaultConfiguration();

    // Added to every request of a session made with this configuration.
    HTTPHeaderFields httpAdditionalHeaders;
    // The longest a whole transfer may take, redirects included.
    std::chrono::milliseconds timeoutIntervalForResource = std::chrono::seconds(30);
    // A larger (decoded) response body fails with dataLengthExceedsMaximum.
    std::size_t maximumResponseBytes = 64u << 20;
};

class VIRO_EXPORT HTTPURLResponse {
public:
    // The URL finally answered, after redirects.
    std::string url;
    long statusCode = 0;
    // Repeated fields are joined with ", " in the order received.
    HTTPHeaderFields allHeaderFields;

    std::optional<std::string> value(std::string_view field) const;

    // One line such as
    // <HTTPURLResponse> { URL: https://h/p } { Status Code: 200, Headers { Content-Type: text/plain } }
    // with cookie values masked and no query part in the URL.
    std::string description() const;
};

enum class URLErrorCode {
    unknown,
    cancelled,
    badURL,
    badRequest,  // a method or header that cannot be sent as given
    unsupportedURL,
    timedOut,
    cannotFindHost,
    cannotConnectToHost,
    networkConnectionLost,
    secureConnectionFailed,
    serverCertificateUntrusted,
    tooManyRedirects,
    badServerResponse,
    dataLengthExceedsMaximum,
};

struct VIRO_EXPORT URLError {
    URLErrorCode code = URLErrorCode::unknown;
    // The request's URL without query, fragment or user information.
    std::string failingURL;
    // What the transport reported, for people; not meant to be parsed.
    std::string reason;

    // One line such as
    // URLError(timedOut): The request timed out. [Timeout was reached] URL: https://h/p
    std::string description() const;
};

// The code's name as written in the enumeration, e.g. "timedOut".
VIRO_EXPORT std::string_view to_string(URLErrorCode code);

// What a request produced: on success the body (possibly empty) and the
// response, whatever its status; on failure only the error.
struct VIRO_EXPORT URLSessionResult {
    std::optional<std::string> data;
    std::optional<HTTPURLResponse> response;
    std::optional<URLError> error;
};

using URLSessionCompletionHandler = std::function<void(URLSessionResult)>;

// One request of a session, started by resume(). The completion runs exactly
// once, on a background thread of the library, unless the task is never
// resumed. Copies refer to the same task.
class VIRO_EXPORT URLSessionDataTask {
public:
    // Starts the request; later calls do nothing.
    void resume();
    // Ends the request early; its completion then receives a cancelled
    // error. No effect once the request has finished.
    void cancel();

private:
    friend class URLSession;
    struct State;
    VIRO_HIDDEN explicit URLSessionDataTask(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Immutable once made; copies share the configuration and may be used from
// any thread. Tasks keep what they need alive, so a session may go away while
// its tasks run.
class VIRO_EXPORT URLSession {
public:
    explicit URLSession(URLSessionConfiguration configuration = URLSessionConfiguration::defaultConfiguration());

    const URLSessionConfiguration& configuration() const;

    // Sends the request and waits for its outcome: at most the request's
    // timeoutInterval idle and the configuration's whole-transfer time-out
    // (VIRO_TOTAL_TIMEOUT_MS, 30 seconds by default) in all.
    URLSessionResult data(const URLRequest& request) const;

    // A task that sends the request once resumed.
    URLSessionDataTask dataTask(URLRequest request, URLSessionCompletionHandler completionHandler) const;

private:
    std::shared_ptr<const URLSessionConfiguration> configuration_;
};

}  // namespace viro
