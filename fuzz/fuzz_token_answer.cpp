// A token endpoint's answer, as the code exchange and the refresh read it,
// and what they then keep: the Token and its archive in the secure store.
// Whatever the bytes, reading ends in one of the three outcomes, a granted
// answer always carries an access token, the refusal shown never carries a
// token, and a kept token archives and restores whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <viro/log_sink.hpp>
#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/token_handler.hpp"
#include "framework/token.hpp"
#include "framework/token_answer.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    viro::setLogSink([](viro::LogLevel, std::string_view) {});
    viro::secure_store::setBackend(std::make_shared<viro::MemoryStore>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using viro::TokenAnswer;
    // The first byte picks what the transport saw: an HTTP status, or none.
    const long statuses[] = {200, 400, 401, 500, 502, 503};
    std::optional<viro::ErrorCause> transport;
    if (size > 0) {
        transport = viro::ErrorCause{viro::ErrorCause::Kind::HTTPStatus, statuses[data[0] % 6], ""};
        ++data;
        --size;
    }
    TokenAnswer answer = viro::readTokenAnswer(std::string(reinterpret_cast<const char*>(data), size), transport);
    switch (answer.kind) {
    case TokenAnswer::Kind::Granted:
        if (!answer.token || !answer.token->hasAccessToken() || answer.token->refused()) std::abort();
        break;
    case TokenAnswer::Kind::Refused:
        if (!answer.cause) std::abort();
        break;
    case TokenAnswer::Kind::NoAnswer:
        if (answer.token) std::abort();
        break;
    }
    // The refusal shown keeps only the error members: no member that could
    // hold a token.
    if (!answer.refusal.empty()) {
        const auto shown = nlohmann::json::parse(answer.refusal, nullptr, false);
        if (!shown.is_object()) std::abort();
        for (const auto& [name, value] : shown.items())
            if (name != "error" && name != "error_description" && name != "error_uri") std::abort();
    }
    if (!answer.token) return 0;

    // Kept as the store keeps it, and read back as a restart would.
    const auto bytes = answer.token->archivedData();
    if (!viro::KeychainAccess::shared().writeDataToKeychain(viro::TokenHandler::kViroToken, bytes)) std::abort();
    const auto stored = viro::KeychainAccess::shared().getDataFromKeychain(viro::TokenHandler::kViroToken);
    const auto restored = stored ? viro::Token::fromArchive(*stored) : std::nullopt;
    if (!restored || restored->accessToken() != answer.token->accessToken() ||
        restored->refreshToken() != answer.token->refreshToken() || restored->idToken() != answer.token->idToken())
        std::abort();
    return 0;
}
