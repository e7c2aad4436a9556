#include <gtest/gtest.h>

#include <viro/string_table.hpp>

#include "platform/localized_string.hpp"

namespace {

using viro::platform::localizedString;

TEST(StringTable, LookupFallsBackToTheDefaultTextThenToTheKey) {
    struct Case {
        const char* key;
        const char* fallback;
        const char* expected;
    };
    viro::strings::clear();
    const Case without[] = {
        {"Handle URL", "", "Handle URL"},
        {"Handle URL", "The OAuth state does not match or has timed out.",
         "The OAuth state does not match or has timed out."},
    };
    for (const auto& c : without) EXPECT_EQ(localizedString(c.key, c.fallback), c.expected) << c.key;

    viro::strings::install({{"Authorized", "Zugriff verweigert"}, {"Empty", ""}});
    const Case with[] = {
        {"Authorized", "", "Zugriff verweigert"},
        {"Authorized", "Resource owner denied access", "Zugriff verweigert"},
        {"Authorization", "Resource owner denied access", "Resource owner denied access"},
        {"Empty", "default", ""},  // a translation is used even when it is empty
    };
    for (const auto& c : with) EXPECT_EQ(localizedString(c.key, c.fallback), c.expected) << c.key;

    viro::strings::clear();
    EXPECT_EQ(localizedString("Authorized", ""), "Authorized");
}

}  // namespace
