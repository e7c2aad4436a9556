// One time budget for a whole high-level operation on the secure store.
//
//   {
//       viro::secure_store::Deadline budget(std::chrono::seconds(3));
//       auto token = store.readData("viroToken");         // both reads share
//       auto state = store.readText("viroCurrentState");  // the 3 seconds
//   }
//
// A desktop keyring that is present but does not answer would otherwise hold
// each call for its own bound, one after the other. While a Deadline lives,
// every store call made on the same thread (the backend choice included)
// waits at most for the time left; once it is spent, calls fail at once with
// SecureStoreStatus::Unavailable. Scopes nest: an inner one never extends the
// time an outer one allows. Other threads are not affected.
#pragma once

#include <chrono>
#include <optional>

#include <viro/export.h>

namespace viro::secure_store {

class VIRO_EXPORT Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds budget) noexcept;
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // When the budget in force on this thread ends; nothing outside any scope.
    static std::optional<Clock::time_point> end() noexcept;

    // A backend's own bound cut to the time left on this thread, at least
    // 1 ms. Throws SecureStoreError (Unavailable) when the budget is spent.
    static std::chrono::milliseconds limit(std::chrono::milliseconds own);

    // Throws SecureStoreError (Unavailable) when the budget is spent.
    static void check();

private:
    Clock::time_point end_;
    const Deadline* outer_;
};

}  // namespace viro::secure_store
