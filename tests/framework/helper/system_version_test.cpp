/*
 * Checks the version comparison and the helper that asks whether the running kernel is at least a
 * given release. The first test fixes the ordering rules with a table, and the second takes the
 * real release from uname, so it holds on whatever kernel runs it.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "framework/helper/viro_helper.hpp"

namespace {

using viro::compareVersions;
using viro::VIROHelper;

// Reduces a result to -1, 0 or 1, because only its sign is compared: 7 gives 1 - 0 = 1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(SystemVersion, DigitRunsCompareByValue) {
    struct Case {
        const char* left;
        const char* right;
        int expected;
    };
    const Case cases[] = {
        {"10.0", "9.3", 1},
        {"9.3", "10.0", -1},
        {"6.1.0", "6.1.0", 0},
        {"6.1.0-18-amd64", "6.1", 1},
        {"6.1", "6.1.0", -1},
        {"6.01", "6.1", 0},
        {"6.10", "6.9", 1},
        {"", "", 0},
        {"", "1", -1},
        {"5.15", "6", -1},
        {"99999999999999999999999", "99999999999999999999998", 1},  // longer than any integer
        {"1.a", "1.b", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compareVersions(c.left, c.right)), c.expected) << c.left << " vs " << c.right;
        // Swapping the arguments must flip the sign, which catches a rule applied to one side
        // only.
        EXPECT_EQ(sign(compareVersions(c.right, c.left)), -c.expected) << c.right << " vs " << c.left;
    }
}

TEST(SystemVersion, ComparesWithTheRunningKernelRelease) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const std::string release = names.release;
    EXPECT_TRUE(VIROHelper::SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO(release));
    EXPECT_TRUE(VIROHelper::SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO("0"));
    EXPECT_TRUE(VIROHelper::SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO("2.6"));
    EXPECT_FALSE(VIROHelper::SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO("100000"));
    // A longer text with an equal beginning is the greater one, so this is just above the running
    // release.
    EXPECT_FALSE(VIROHelper::SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO(release + ".1"));
}

}  // namespace
