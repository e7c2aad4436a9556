/*
 * Checks VIROState as a set of flags held in one integer: construction from members or from a raw
 * value, set operations, printing and hashing. Equality and hashing go by the raw value, so a list
 * of members and the matching number are the same state. Bits that belong to no member are kept
 * and printed as a number.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include <viro/viro_state.hpp>

namespace {

using viro::VIROState;

// With one bit per member, a union is the sum of distinct members: initialized and loggedIn give 4
// + 1 = 5.
TEST(VIROState, MembersAreTheFourLowestBits) {
    EXPECT_EQ(VIROState::loggedIn.rawValue(), 1);
    EXPECT_EQ(VIROState::loggedOut.rawValue(), 2);
    EXPECT_EQ(VIROState::initialized.rawValue(), 4);
    EXPECT_EQ(VIROState::uninitialized.rawValue(), 8);
}

TEST(VIROState, ListOfMembersIsTheirUnionAndEqualsTheRawValue) {
    const VIROState signedIn{VIROState::initialized, VIROState::loggedIn};
    EXPECT_EQ(signedIn, VIROState(5));
    EXPECT_EQ((VIROState{VIROState::initialized, VIROState::loggedOut}), VIROState(6));
    EXPECT_EQ(VIROState{}.rawValue(), 0);
    EXPECT_TRUE(VIROState{}.isEmpty());
    // Empty braces prefer a default constructor where there is one, so the empty list is spelled
    // out here to reach the list constructor.
    EXPECT_TRUE((VIROState{std::initializer_list<VIROState>{}}).isEmpty());
}

TEST(VIROState, SignedInExactlyWhenContainingLoggedIn) {
    struct Case {
        VIROState::RawValue raw;
        bool signedIn;
    };
    // -1 has every bit set and so contains loggedIn, while 6 is 4 + 2 and lacks bit 1.
    for (const auto& c : {Case{5, true}, Case{1, true}, Case{4, false}, Case{6, false}, Case{8, false},
                          Case{16, false}, Case{-1, true}, Case{0, false}}) {
        EXPECT_EQ(VIROState(c.raw).contains(VIROState::loggedIn), c.signedIn) << c.raw;
    }
}

TEST(VIROState, UnknownBitsAreKeptButNameNoMember) {
    const VIROState s(16);
    EXPECT_EQ(s.rawValue(), 16);
    for (auto m : {VIROState::loggedIn, VIROState::loggedOut, VIROState::initialized, VIROState::uninitialized})
        EXPECT_FALSE(s.contains(m));
}

TEST(VIROState, SetAlgebra) {
    // a is 4 + 1 and b is 4 + 2. They share 4 and differ in 1 and 2, hence the symmetric
    // difference of 3.
    const VIROState a(5), b(6);
    EXPECT_EQ(a.unionWith(b), VIROState(7));
    EXPECT_EQ(a.intersection(b), VIROState::initialized);
    EXPECT_EQ(a.symmetricDifference(b), VIROState(3));
    EXPECT_EQ(a.subtracting(b), VIROState::loggedIn);
    EXPECT_EQ(a | b, a.unionWith(b));
    EXPECT_EQ(a - b, a.subtracting(b));
    EXPECT_TRUE(VIROState::initialized.isSubset(a));
    EXPECT_FALSE(a.isSubset(b));
    EXPECT_TRUE(a.isSuperset(VIROState::loggedIn));
    EXPECT_TRUE(VIROState::loggedIn.isDisjoint(VIROState::loggedOut));
    EXPECT_FALSE(a.isDisjoint(b));

    VIROState s = VIROState::initialized;
    // insert and remove report whether they changed the set, so repeating either gives false.
    // update gives true here although loggedIn is already held.
    EXPECT_TRUE(s.insert(VIROState::loggedIn));
    EXPECT_FALSE(s.insert(VIROState::loggedIn));
    EXPECT_EQ(s, VIROState(5));
    EXPECT_TRUE(s.update(VIROState::loggedIn));
    EXPECT_TRUE(s.remove(VIROState::loggedIn));
    EXPECT_FALSE(s.remove(VIROState::loggedIn));
    EXPECT_EQ(s, VIROState::initialized);
}

TEST(VIROState, PrintsItsMembersAndThenAnyUnnamedBits) {
    // Members print in the order uninitialized, initialized, loggedIn, loggedOut, whatever order
    // they were given in. The remaining bits follow as one number: 16 + 32 gives 48, and -1
    // without its lowest four bits is -16.
    const struct {
        VIROState state;
        const char* text;
    } cases[] = {
        {VIROState::uninitialized, "[uninitialized]"},
        {{VIROState::initialized, VIROState::loggedIn}, "[initialized, loggedIn]"},
        {{VIROState::loggedOut, VIROState::initialized}, "[initialized, loggedOut]"},
        {VIROState{}, "[]"},
        {VIROState(16), "[16]"},
        {VIROState(4 | 16 | 32), "[initialized, 48]"},
        {VIROState(-1), "[uninitialized, initialized, loggedIn, loggedOut, -16]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(viro::to_string(c.state), c.text) << c.state.rawValue();
        std::ostringstream out;
        out << c.state;
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(VIROState, HashFollowsTheRawValue) {
    std::unordered_set<VIROState> set{VIROState(5), VIROState{VIROState::loggedIn, VIROState::initialized}};
    EXPECT_EQ(set.size(), 1u);
}

}  // namespace
