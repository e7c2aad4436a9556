// Internal access to the request core's process-wide values. The exported
// buffers are written and read here under one lock so that the library's own
// calls on several threads never race on them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace viro::core {

struct Endpoints {
    std::string authorization;
    std::string token;
    std::string revocation;
};

// Writes the endpoint buffers for the environment given by the lowest bit and
// returns what it wrote.
Endpoints selectEnvironment(int isProduction);

// The endpoints selected last (empty before the first selection).
Endpoints currentEndpoints();

// Draws a new verifier, stores it in codeVerifier and returns it.
std::string newCodeVerifier();

void storeCodeVerifier(std::string_view verifier);
std::string currentCodeVerifier();

// What the last back-channel request made on this thread came to, for callers
// that need more than the answer's text (which is all the C functions give).
struct TransportOutcome {
    bool sent = false;      // false: refused before sending (too long, bad credential, no time left)
    int curlCode = 0;       // CURLE_OK when an answer arrived
    std::string curlText;   // libcurl's description of curlCode
    long httpStatus = 0;    // 0 without an answer
};
const TransportOutcome& lastTransportOutcome();

// One time budget for all back-channel requests made on this thread while
// it lives (a logout's two revocations): each request's total time-out is
// cut to the time left, and none is sent once it is spent. Scopes nest; an
// inner one never extends an outer one.
class RequestDeadline {
public:
    explicit RequestDeadline(std::chrono::milliseconds budget);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // The milliseconds left on this thread; none outside every scope.
    static std::optional<long> remainingMs();

private:
    std::chrono::steady_clock::time_point end_;
    const RequestDeadline* outer_;
};

}  // namespace viro::core
