/*
 * Carries the login state between the controller and the secure store as decimal text. Both reads
 * use the same strict parser and differ in how they treat a read that tells nothing:
 * loadCurrentState() falls back to the controller's state, while readStoredState() hands the
 * failure to its caller.
 */
#include "framework/helper/state_handler.hpp"

#include <charconv>
#include <optional>
#include <string>

#include <viro/logger.hpp>

#include "framework/controller_port.hpp"

namespace viro {

namespace {

// Optional "-", then decimal digits, nothing else, within 64 bits.
std::optional<VIROState::RawValue> decimal(const std::string& text) {
    VIROState::RawValue value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // The parser stops at the first character that is no digit and still reports success, so the
    // end must be checked too: "5x" yields 5 with ptr at "x" and is refused.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

VIROState StateHandler::loadCurrentState() {
    Logger::logEntry(typeid(StateHandler), "loadCurrentState()", "DDF34116-2241-4CF5-ACB0-44839C091A3F");
    const auto stored = KeychainAccess::shared().getStringFromKeychain(kVIROCurrentState);
    if (!stored) return VIROState::uninitialized;
    if (auto raw = decimal(*stored)) return VIROState(*raw);
    Logger::write("The stored state is not readable; keeping the current state");
    return controller().currentState();
}

StoreRead<VIROState> StateHandler::readStoredState() {
    auto read = KeychainAccess::shared().readString(kVIROCurrentState);
    // Covers two cases: a refusal passes its failure on, and an answer without a value gives an
    // empty result.
    if (!read.answered() || !read.value) return {std::nullopt, std::move(read.failure)};
    if (auto raw = decimal(*read.value)) return {VIROState(*raw), std::nullopt};
    return {std::nullopt, SecureStoreError(SecureStoreStatus::Corrupt, "The stored login state is not a number")};
}

void StateHandler::saveCurrentState() {
    Logger::logEntry(typeid(StateHandler), "saveCurrentState()", "8ED55690-6C1F-469B-A913-D40A05D7411A");
    const auto refused =
        KeychainAccess::shared().writeString(kVIROCurrentState, std::to_string(controller().currentState().rawValue()));
    // A refused write is reported to the controller instead of being thrown.
    if (refused) controller().storeWriteFailed(*refused);
    Logger::write("This state has been written into keychain: " +
                  std::to_string(controller().currentState().rawValue()));
}

}  // namespace viro
