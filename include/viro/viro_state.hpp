// The login state: a set of flags over a signed 64-bit integer. A user counts
// as signed in exactly when the state contains loggedIn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>

#include <viro/export.h>

namespace viro {

class VIROState {
public:
    using RawValue = std::int64_t;

    static const VIROState loggedIn;       // 1
    static const VIROState loggedOut;      // 2
    static const VIROState initialized;    // 4
    static const VIROState uninitialized;  // 8

    // The empty set.
    constexpr VIROState() = default;
    // Any raw value is accepted, also bits that name no member.
    constexpr explicit VIROState(RawValue rawValue) : rawValue_(rawValue) {}
    // The union of the listed members; the empty list gives the empty set.
    constexpr VIROState(std::initializer_list<VIROState> members) {
        for (auto m : members) rawValue_ |= m.rawValue_;
    }

    constexpr RawValue rawValue() const { return rawValue_; }

    constexpr bool contains(VIROState member) const { return (rawValue_ & member.rawValue_) == member.rawValue_; }
    constexpr bool isEmpty() const { return rawValue_ == 0; }
    constexpr bool isSubset(VIROState of) const { return (rawValue_ & ~of.rawValue_) == 0; }
    constexpr bool isSuperset(VIROState of) const { return of.isSubset(*this); }
    constexpr bool isDisjoint(VIROState with) const { return (rawValue_ & with.rawValue_) == 0; }

    constexpr VIROState unionWith(VIROState other) const { return VIROState(rawValue_ | other.rawValue_); }
    constexpr VIROState intersection(VIROState other) const { return VIROState(rawValue_ & other.rawValue_); }
    constexpr VIROState symmetricDifference(VIROState other) const { return VIROState(rawValue_ ^ other.rawValue_); }
    constexpr VIROState subtracting(VIROState other) const { return VIROState(rawValue_ & ~other.rawValue_); }

    // Adds the member; true when it was not yet there.
    constexpr bool insert(VIROState member) {
        const bool added = !contains(member);
        rawValue_ |= member.rawValue_;
        return added;
    }
    // Removes the member; true when it was there.
    constexpr bool remove(VIROState member) {
        const bool had = contains(member);
        rawValue_ &= ~member.rawValue_;
        return had;
    }
    // Adds the member; true when it was there already.
    constexpr bool update(VIROState member) { return !insert(member); }

    constexpr VIROState operator|(VIROState other) const { return unionWith(other); }
    constexpr VIROState operator&(VIROState other) const { return intersection(other); }
    constexpr VIROState operator^(VIROState other) const { return symmetricDifference(other); }
    constexpr VIROState operator-(VIROState other) const { return subtracting(other); }

    friend constexpr bool operator==(VIROState, VIROState) = default;

private:
    RawValue rawValue_ = 0;
};

inline constexpr VIROState VIROState::loggedIn(RawValue{1} << 0);
inline constexpr VIROState VIROState::loggedOut(RawValue{1} << 1);
inline constexpr VIROState VIROState::initialized(RawValue{1} << 2);
inline constexpr VIROState VIROState::uninitialized(RawValue{1} << 3);

// The set as its members' names, e.g. "[initialized, loggedIn]" ("[]" when
// empty). Bits that name no member (a state read back from the store may
// hold any integer) follow as one decimal number: "[initialized, 48]".
VIRO_EXPORT std::string to_string(VIROState state);
VIRO_EXPORT std::ostream& operator<<(std::ostream& out, VIROState state);

}  // namespace viro

template <>
struct std::hash<viro::VIROState> {
    std::size_t operator()(viro::VIROState state) const noexcept {
        return std::hash<viro::VIROState::RawValue>{}(state.rawValue());
    }
};
