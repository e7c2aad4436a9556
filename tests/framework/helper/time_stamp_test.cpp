#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <regex>

#include "framework/helper/viro_helper.hpp"

namespace {

using namespace std::chrono;
using viro::VIROHelper;

TEST(TimeStamp, FormatsUtcWithoutZoneOrFraction) {
    struct Case {
        sys_time<milliseconds> at;
        const char* expected;
    };
    const Case cases[] = {
        {sys_days{2024y / January / 31} + 8h + 5min + 9s + 999ms, "2024-01-31T08:05:09"},
        {sys_days{1970y / January / 1}, "1970-01-01T00:00:00"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(VIROHelper::timeStamp(c.at), c.expected);
}

TEST(TimeStamp, NowIsNineteenCharactersWhateverTheTimeZone) {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    const auto before = floor<seconds>(system_clock::now());
    const std::string stamp = VIROHelper::timeStamp();
    const auto after = floor<seconds>(system_clock::now());
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << stamp;
    EXPECT_TRUE(stamp == VIROHelper::timeStamp(before) || stamp == VIROHelper::timeStamp(after)) << stamp;
}

}  // namespace
