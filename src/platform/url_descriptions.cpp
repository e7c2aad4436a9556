// How responses and errors of URLSession describe themselves.
#include <viro/url_session.hpp>

#include "platform/url_transfer.hpp"

namespace viro {
namespace {

// Cookies may carry session credentials of the API host.
bool isMasked(std::string_view field) {
    const HeaderNameLess less;
    // Two names are the same when neither sorts before the other, so masking matches names by the
    // same rule as HeaderNameLess.
    const auto same = [&](std::string_view other) { return !less(field, other) && !less(other, field); };
    return same("Set-Cookie") || same("Set-Cookie2");
}

std::string_view summary(URLErrorCode code) {
    // Without a default label, a compiler can warn when a new code is added but not handled here.
    // The unknown code and values outside the enumeration reach the general sentence at the end.
    switch (code) {
        case URLErrorCode::cancelled: return "The request was cancelled.";
        case URLErrorCode::badURL: return "The URL is not valid.";
        case URLErrorCode::badRequest: return "The request cannot be sent as given.";
        case URLErrorCode::unsupportedURL: return "Only https URLs are supported.";
        case URLErrorCode::timedOut: return "The request timed out.";
        case URLErrorCode::cannotFindHost: return "The server's host name could not be found.";
        case URLErrorCode::cannotConnectToHost: return "Could not connect to the server.";
        case URLErrorCode::networkConnectionLost: return "The network connection was lost.";
        case URLErrorCode::secureConnectionFailed: return "A secure connection could not be made.";
        case URLErrorCode::serverCertificateUntrusted: return "The server's certificate is not trusted.";
        case URLErrorCode::tooManyRedirects: return "The request was redirected too many times.";
        case URLErrorCode::badServerResponse: return "The server's answer could not be understood.";
        case URLErrorCode::dataLengthExceedsMaximum: return "The response is larger than allowed.";
        case URLErrorCode::unknown: break;
    }
    return "The request failed.";
}

}  // namespace

// Returns the enumerator's spelling, which description() puts in front of the readable sentence. A
// number cast to the type that matches no case also gives "unknown".
std::string_view to_string(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::unknown: return "unknown";
        case URLErrorCode::cancelled: return "cancelled";
        case URLErrorCode::badURL: return "badURL";
        case URLErrorCode::badRequest: return "badRequest";
        case URLErrorCode::unsupportedURL: return "unsupportedURL";
        case URLErrorCode::timedOut: return "timedOut";
        case URLErrorCode::cannotFindHost: return "cannotFindHost";
        case URLErrorCode::cannotConnectToHost: return "cannotConnectToHost";
        case URLErrorCode::networkConnectionLost: return "networkConnectionLost";
        case URLErrorCode::secureConnectionFailed: return "secureConnectionFailed";
        case URLErrorCode::serverCertificateUntrusted: return "serverCertificateUntrusted";
        case URLErrorCode::tooManyRedirects: return "tooManyRedirects";
        case URLErrorCode::badServerResponse: return "badServerResponse";
        case URLErrorCode::dataLengthExceedsMaximum: return "dataLengthExceedsMaximum";
    }
    return "unknown";
}

// The result is a copy, so it outlives the response. A header that is present with an empty value
// gives an empty string, and only an absent one gives nullopt.
std::optional<std::string> HTTPURLResponse::value(std::string_view field) const {
    const auto it = allHeaderFields.find(field);
    if (it == allHeaderFields.end()) return std::nullopt;
    return it->second;
}

std::string HTTPURLResponse::description() const {
    std::string text = "<HTTPURLResponse> { URL: " + platform::urlForMessages(url) + " } { Status Code: " +
                       std::to_string(statusCode) + ", Headers {";
    // The first header follows a space and later ones a comma, so status 200 with Content-Type and
    // Content-Length ends as "Headers { Content-Type: text/html, Content-Length: 5 } }". Without
    // headers it ends as "Headers { } }".
    const char* separator = " ";
    for (const auto& [name, value] : allHeaderFields) {
        // Only the value is replaced; the name stays, so a reader still sees that a cookie was
        // set.
        text += separator + name + ": " + (isMasked(name) ? std::string("<masked>") : value);
        separator = ", ";
    }
    return text + " } }";
}

// Empty parts are left out together with their labels: timedOut with neither reason nor URL reads
// "URLError(timedOut): The request timed out.", and a reason "no reply" adds " [no reply]" after
// it.
std::string URLError::description() const {
    std::string text = "URLError(" + std::string(to_string(code)) + "): " + std::string(summary(code));
    if (!reason.empty()) text += " [" + reason + "]";
    if (!failingURL.empty()) text += " URL: " + failingURL;
    return text;
}

}  // namespace viro
