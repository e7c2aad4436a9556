/*
 * Checks that time stamps are written as UTC to the whole second, first for fixed instants and
 * then for the current time under a different local time zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/helper/viro_helper.hpp"

namespace {

using namespace std::chrono;
using viro::VIROHelper;

TEST(TimeStamp, FormatsUtcWithoutZoneOrFraction) {
    struct Case {
        sys_time<milliseconds> at;
        const char* expected;
    };
    // The 999 ms in the first row are cut off, not rounded: the stamp stays at 05:09.
    const Case cases[] = {
        {sys_days{2024y / January / 31} + 8h + 5min + 9s + 999ms, "2024-01-31T08:05:09"},
        {sys_days{1970y / January / 1}, "1970-01-01T00:00:00"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(VIROHelper::timeStamp(c.at), c.expected);
}

// "dddd-dd-ddTdd:dd:dd"
bool hasStampShape(const std::string& s) {
    const std::string shape = "0000-00-00T00:00:00";
    // Equal lengths keep shape[i] in range below.
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (shape[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    return true;
}

TEST(TimeStamp, NowIsNineteenCharactersWhateverTheTimeZone) {
    // Local time here is 5 hours 30 minutes ahead of UTC, so a stamp made from local time would
    // not match.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const auto before = floor<seconds>(system_clock::now());
    const std::string stamp = VIROHelper::timeStamp();
    const auto after = floor<seconds>(system_clock::now());
    EXPECT_TRUE(hasStampShape(stamp)) << stamp;
    // The second may tick over during the call, so the stamp may equal either side.
    EXPECT_TRUE(stamp == VIROHelper::timeStamp(before) || stamp == VIROHelper::timeStamp(after)) << stamp;
}

}  // namespace
