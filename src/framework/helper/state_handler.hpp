// Keeps the controller's login state in the secure store as the decimal text
// of its raw value ("5" for [initialized, loggedIn]).
#pragma once

#include <string_view>

#include <viro/viro_state.hpp>

#include "framework/helper/keychain_access.hpp"

namespace viro {

class StateHandler {
public:
    static constexpr std::string_view kVIROCurrentState = "viroCurrentState";

    StateHandler() = delete;

    // The stored state. Nothing stored gives [uninitialized]. A stored text
    // that is not a decimal 64-bit integer, including the empty text of a
    // refused read, tells nothing, so the controller's state in force is
    // returned and a readable store is never outvoted by a locked one.
    static VIROState loadCurrentState();

    // The stored state as it is: the state, nothing stored (no value), or the
    // store's refusal. A stored text that is not a decimal number counts as
    // a refusal too: it tells nothing about the login.
    static StoreRead<VIROState> readStoredState();

    // Stores the controller's state.
    static void saveCurrentState();
};

}  // namespace viro
