#include <viro/secure_store_deadline.hpp>

#include <algorithm>

#include <viro/secure_store_error.hpp>

namespace viro::secure_store {
namespace {

thread_local const Deadline* tCurrent = nullptr;
thread_local Deadline::Clock::time_point tEnd{};

[[noreturn]] void spent() {
    throw SecureStoreError(SecureStoreStatus::Unavailable,
                           "The secure store did not answer in time: the operation's time budget is spent");
}

}  // namespace

Deadline::Deadline(std::chrono::milliseconds budget) noexcept : outer_(tCurrent) {
    end_ = Clock::now() + std::max(budget, std::chrono::milliseconds(0));
    if (outer_) end_ = std::min(end_, tEnd);
    tCurrent = this;
    tEnd = end_;
}

Deadline::~Deadline() {
    // Scopes are objects on the stack, so they end in the reverse order.
    tCurrent = outer_;
    if (outer_) tEnd = outer_->end_;
}

std::optional<Deadline::Clock::time_point> Deadline::end() noexcept {
    if (!tCurrent) return std::nullopt;
    return tEnd;
}

std::chrono::milliseconds Deadline::limit(std::chrono::milliseconds own) {
    if (!tCurrent) return own;
    const auto left = tEnd - Clock::now();
    if (left <= Clock::duration::zero()) spent();
    // Rounded up: a call given 0 ms by a rounding would not be tried at all.
    return std::min(own, std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
}

void Deadline::check() {
    if (tCurrent && tEnd <= Clock::now()) spent();
}

}  // namespace viro::secure_store
