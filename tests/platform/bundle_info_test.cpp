/*
 * Checks that the framework version is the one configured in the build and that the host app's
 * name comes from its setting, or else from the running program.
 */
#include <gtest/gtest.h>

#include <viro/settings.hpp>

#include "build_config.h"
#include "platform/bundle_info.hpp"

namespace {

using viro::Setting;
namespace settings = viro::settings;

TEST(BundleInfo, TheFrameworkVersionIsTheBuiltOne) {
    EXPECT_EQ(viro::platform::frameworkVersion(), std::string(VIRO_PROJECT_VERSION));
}

TEST(BundleInfo, TheAppNameIsTheSettingOrElseTheProgramsName) {
    settings::reset(Setting::AppDisplayName);
    // A reset setting may still have a value, and then the program's name is not used.
    if (settings::get(Setting::AppDisplayName).empty()) {
        EXPECT_EQ(viro::platform::hostAppName(), "bundle_info_test");
    }
    settings::set(Setting::AppDisplayName, "Orvek Notes");
    EXPECT_EQ(viro::platform::hostAppName(), "Orvek Notes");
    settings::reset(Setting::AppDisplayName);
}

}  // namespace
