// Endpoints, the authorization request URL and the back-channel requests to
// the token and revocation endpoints.
#include <viro/openid_connect.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <viro/settings.hpp>

#include "core/curl_support.hpp"
#include "core/exported_data.hpp"
#include "core/oauth/fixed_text.hpp"
#include "core/oauth/request_core.hpp"

extern "C" {
char viro_codeVerifier[1024];
char viro_authorizationEndpoint[8192];
char viro_tokenEndpoint[8192];
char viro_revocationTokenEndpoint[8192];
VIRO_EXPORTED_ALIAS(char codeVerifier[1024], codeVerifier);
VIRO_EXPORTED_ALIAS(char authorizationEndpoint[8192], authorizationEndpoint);
VIRO_EXPORTED_ALIAS(char tokenEndpoint[8192], tokenEndpoint);
VIRO_EXPORTED_ALIAS(char revocationTokenEndpoint[8192], revocationTokenEndpoint);
}

namespace viro::core {
namespace {

std::mutex& bufferMutex() {
    static std::mutex mutex;
    return mutex;
}

template <std::size_t N>
void overwrite(char (&buffer)[N], std::string_view text) {
    std::memset(buffer, 0, N);
    std::memcpy(buffer, text.data(), text.size() < N ? text.size() : N - 1);
}

Endpoints endpointsFor(int isProduction) {
    const bool production = (isProduction & 1) != 0;
    const std::string login = "https://" + settings::get(Setting::LoginHost);
    const std::string api =
        "https://" + settings::get(production ? Setting::ApiHost : Setting::SandboxApiHost);
    return {login + (production ? "/openid/authorize" : "/openidsandbox/authorize"), api + "/token",
            api + "/revoke"};
}

constexpr std::size_t kTextBuffer = 1024;
constexpr std::size_t kRevocationUrlBuffer = 2014;

// Bodies and the Authorization line are built to the size they need: JWTs
// of a few thousand characters, form-encoded, are common. 64 KiB with the
// terminating zero is far beyond any real token and still a sane request.
constexpr std::size_t kLongestText = 64 * 1024 - 1;

// Token answers are a few kilobytes. Anything longer is not a token answer,
// and collecting it would let the server fill the caller's memory.
constexpr std::size_t kLongestAnswer = 1024 * 1024;

// The record every back-channel call starts from: one zero byte, size 0.
MemoryStruct emptyText() { return MemoryStruct{static_cast<char*>(std::calloc(1, 1)), 0}; }

// The parts joined, or nothing when the text would exceed kLongestText.
std::optional<std::string> boundedText(std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (auto part : parts) {
        if (part.size() > kLongestText - total) return std::nullopt;
        total += part.size();
    }
    std::string text;
    text.reserve(total);
    for (auto part : parts) text.append(part);
    return text;
}

struct TokenAnswer {
    MemoryStruct record;
    bool tooLong = false;
};

// writeFunction with the answer's bound.
size_t receiveTokenAnswer(char* data, size_t size, size_t count, void* userData) {
    auto* answer = static_cast<TokenAnswer*>(userData);
    size_t n = 0;
    if (__builtin_mul_overflow(size, count, &n) || n > kLongestAnswer - answer->record.size) {
        answer->tooLong = true;
        return 0;  // libcurl stops with CURLE_WRITE_ERROR
    }
    return writeFunction(data, size, count, &answer->record);
}

thread_local TransportOutcome lastOutcome;
thread_local const RequestDeadline* innermostDeadline = nullptr;
thread_local std::chrono::steady_clock::time_point deadlineEnd;

// One POST of a form body with the Basic credential. A body or header line
// over its bound, a URL that does not fit its buffer, or a credential with a
// line break (it would add header lines of its own) is not sent at all.
template <std::size_t UrlCapacity>
MemoryStruct post(std::string_view endpoint, std::initializer_list<std::string_view> body, const char* credential) {
    lastOutcome = TransportOutcome{};
    const auto remaining = RequestDeadline::remainingMs();
    if (remaining && *remaining <= 0) return emptyText();
    if (credential == nullptr || std::string_view(credential).find_first_of("\r\n") != std::string_view::npos)
        return emptyText();
    FixedText<UrlCapacity> url;
    const auto form = boundedText(body);
    const auto header = boundedText({"Authorization: Basic ", credential});
    if (!url.append(endpoint) || !form || !header) return emptyText();

    PooledEasy handle = newSharedEasyHandle();
    if (!handle) return emptyText();
    CurlSlist headers(curl_slist_append(nullptr, header->c_str()));
    if (!headers) return emptyText();
    TokenAnswer answer{emptyText()};
    if (answer.record.memory == nullptr) return answer.record;

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &receiveTokenAnswer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    // Refused before the body when the server announces its length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kLongestAnswer));
    if (remaining)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::min(*remaining, settingMilliseconds(viro::Setting::TotalTimeoutMs)));
    // Otherwise the outcome is in the body; callers parse it and decide.
    const CURLcode outcome = curl_easy_perform(h);
    lastOutcome.sent = true;
    lastOutcome.curlCode = outcome;
    lastOutcome.curlText = curl_easy_strerror(outcome);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &lastOutcome.httpStatus);
    if (answer.tooLong || outcome == CURLE_FILESIZE_EXCEEDED) {
        // Part of an oversized answer is not an answer.
        std::free(answer.record.memory);
        return emptyText();
    }
    return answer.record;
}

bool allPresent(std::initializer_list<const char*> values) {
    for (const char* v : values)
        if (v == nullptr) return false;
    return true;
}

}  // namespace

const TransportOutcome& lastTransportOutcome() { return lastOutcome; }

RequestDeadline::RequestDeadline(std::chrono::milliseconds budget)
    : end_(std::chrono::steady_clock::now() + budget), outer_(innermostDeadline) {
    if (outer_ && deadlineEnd < end_) end_ = deadlineEnd;
    innermostDeadline = this;
    deadlineEnd = end_;
}

RequestDeadline::~RequestDeadline() {
    innermostDeadline = outer_;
    if (outer_) deadlineEnd = outer_->end_;
}

std::optional<long> RequestDeadline::remainingMs() {
    if (!innermostDeadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadlineEnd - std::chrono::steady_clock::now());
    return static_cast<long>(left.count());
}

Endpoints selectEnvironment(int isProduction) {
    Endpoints endpoints = endpointsFor(isProduction);
    std::lock_guard lock(bufferMutex());
    overwrite(viro_authorizationEndpoint, endpoints.authorization);
    overwrite(viro_tokenEndpoint, endpoints.token);
    overwrite(viro_revocationTokenEndpoint, endpoints.revocation);
    return endpoints;
}

Endpoints currentEndpoints() {
    std::lock_guard lock(bufferMutex());
    return {viro_authorizationEndpoint, viro_tokenEndpoint, viro_revocationTokenEndpoint};
}

void storeCodeVerifier(std::string_view verifier) {
    std::lock_guard lock(bufferMutex());
    overwrite(viro_codeVerifier, verifier);
}

std::string currentCodeVerifier() {
    std::lock_guard lock(bufferMutex());
    return viro_codeVerifier;
}

}  // namespace viro::core

using namespace viro::core;

extern "C" void discoverProviderConfigurationEndpoint(int isProduction) { selectEnvironment(isProduction); }

extern "C" MemoryStruct _authorizationRequest(const char* redirectURI, const char* clientID, const char* scope,
                                              int isProduction) {
    const std::string verifier = newCodeVerifier();
    const Endpoints endpoints = selectEnvironment(isProduction);

    MemoryStruct result{static_cast<char*>(std::calloc(kTextBuffer, 1)), 0};
    if (result.memory == nullptr || !allPresent({redirectURI, clientID, scope})) return result;

    char* challenge = generateCodeChallenge(verifier.c_str());
    char* state = generateOAuthState(128);
    const std::string nonce = viro::settings::get(viro::Setting::Nonce);

    FixedText<kTextBuffer> url;
    if (challenge != nullptr && state != nullptr &&
        url.append({endpoints.authorization, "?state=", state, "&response_type=code%20id_token", "&scope=", scope,
                    "&redirect_uri=", redirectURI, "&client_id=", clientID, "&code_challenge=", challenge,
                    "&code_challenge_method=S256", "&nonce=", nonce})) {
        std::memcpy(result.memory, url.bytes().data(), kTextBuffer);
        result.size = url.size();
    }
    std::free(challenge);
    std::free(state);
    return result;
}

extern "C" MemoryStruct _requestToken(const char* authorizationCode, const char* redirectURI, const char* credential) {
    logger("MemoryStruct _requestToken(const char *, const char *, const char *)",
           "0B9E3C47-7D21-4E6A-A5F8-3C6D91E2B804");
    if (!allPresent({authorizationCode, redirectURI})) return emptyText();
    const std::string verifier = currentCodeVerifier();
    return post<kTextBuffer>(currentEndpoints().token,
                             {"grant_type=authorization_code", "&code_verifier=", verifier, "&redirect_uri=",
                              redirectURI, "&code=", authorizationCode},
                             credential);
}

extern "C" MemoryStruct _refreshToken(const char* credential, const char* refreshToken, int isProduction) {
    logger("MemoryStruct _refreshToken(const char *, const char *, int)", "E4A17F09-58C2-4B3D-8F6E-2D90A7C1B5E3");
    const Endpoints endpoints = selectEnvironment(isProduction);
    if (refreshToken == nullptr) return emptyText();
    return post<kTextBuffer>(endpoints.token, {"grant_type=refresh_token", "&refresh_token=", refreshToken},
                             credential);
}

extern "C" MemoryStruct _revokeToken(const char* accessToken, const char* refreshToken, const char* credential,
                                     int isProduction) {
    const Endpoints endpoints = selectEnvironment(isProduction);
    MemoryStruct record = accessToken == nullptr
                              ? emptyText()
                              : post<kRevocationUrlBuffer>(endpoints.revocation,
                                                           {"token=", accessToken, "&token_type_hint=access_token"},
                                                           credential);
    revokeRefreshToken(refreshToken, credential, isProduction);
    return record;
}

extern "C" void revokeRefreshToken(const char* refreshToken, const char* credential, int) {
    if (refreshToken == nullptr) return;
    MemoryStruct ignored = post<kRevocationUrlBuffer>(
        currentEndpoints().revocation, {"token=", refreshToken, "&token_type_hint=refresh_token"}, credential);
    std::free(ignored.memory);
}

extern "C" size_t writeFunction(void* data, size_t size, size_t count, void* record) {
    auto* target = static_cast<MemoryStruct*>(record);
    if (target == nullptr || (count != 0 && size > SIZE_MAX / count)) return 0;
    const size_t n = size * count;
    // Room for what is there, the n new bytes and the zero must be countable;
    // written as a subtraction that cannot wrap.
    if (target->size >= SIZE_MAX || n >= SIZE_MAX - target->size) return 0;
    auto* grown = static_cast<char*>(std::realloc(target->memory, target->size + n + 1));
    // Returning less than n makes libcurl stop with CURLE_WRITE_ERROR; the
    // record keeps what it had collected.
    if (grown == nullptr) return 0;
    target->memory = grown;
    if (n != 0) std::memcpy(target->memory + target->size, data, n);
    target->size += n;
    target->memory[target->size] = '\0';
    return n;
}
