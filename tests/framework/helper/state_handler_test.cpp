/*
 * Checks how the login state travels between the controller and the keychain entry
 * viroCurrentState. Loading reads the entry as strict decimal text and falls back to the
 * controller's own state when the text or the store cannot be read. Assigning a state to the
 * controller writes the entry as a side effect. The tests meet in the shared keychain, so a test
 * must store its text after it has set the controller's state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <string>

#include <viro/logger.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/helper/state_handler.hpp"
#include "recording_controller.hpp"

namespace {

using viro::StateHandler;
using viro::VIROState;

class StateHandlerTest : public ::testing::Test {
protected:
    void store(const std::string& text) {
        viro::KeychainAccess::shared().writeStringToKeychain("viroCurrentState", text);
    }
    viro::test::ControllerScope scope;
};

TEST_F(StateHandlerTest, NothingStoredIsUninitialized) {
    EXPECT_EQ(StateHandler::loadCurrentState().rawValue(), 8);
}

TEST_F(StateHandlerTest, StoredDecimalTextsGiveTheirRawValue) {
    // 5 is 4 | 1, and the last test stores initialized with loggedOut as 6, which is 4 | 2; the
    // common bit 4 is initialized.
    store("5");
    const auto five = StateHandler::loadCurrentState();
    EXPECT_TRUE(five.contains(VIROState::initialized));
    EXPECT_TRUE(five.contains(VIROState::loggedIn));
    EXPECT_EQ(five, (VIROState{VIROState::initialized, VIROState::loggedIn}));

    store("16");
    const auto sixteen = StateHandler::loadCurrentState();
    EXPECT_EQ(sixteen.rawValue(), 16);
    EXPECT_FALSE(sixteen.contains(VIROState::loggedIn)) << "16 must not count as signed in";

    store("-3");
    EXPECT_EQ(StateHandler::loadCurrentState().rawValue(), -3);
    store("9223372036854775807");
    EXPECT_EQ(StateHandler::loadCurrentState().rawValue(), INT64_MAX);
}

TEST_F(StateHandlerTest, UnreadableTextKeepsTheControllersState) {
    for (auto current : {VIROState{VIROState::initialized, VIROState::loggedIn}, VIROState::uninitialized}) {
        scope.controller.setCurrentState(current);
        // Parsing takes the whole text or nothing: no spaces, plus sign, hex prefix or fraction.
        // The last entry is INT64_MAX + 1, which must be refused and not wrap or clamp.
        for (const char* garbage : {"abc", "", "5x", " 5", "5 ", "+5", "0x5", "5.0", "9223372036854775808"}) {
            // Must follow setCurrentState, which itself overwrites the entry with valid text.
            store(garbage);
            EXPECT_EQ(StateHandler::loadCurrentState(), current) << "\"" << garbage << "\"";
        }
    }
}

TEST_F(StateHandlerTest, LockedStoreKeepsTheControllersState) {
    scope.controller.setCurrentState({VIROState::initialized, VIROState::loggedIn});
    scope.store->setLocked(true);
    EXPECT_EQ(StateHandler::loadCurrentState(), (VIROState{VIROState::initialized, VIROState::loggedIn}));
}

TEST_F(StateHandlerTest, EveryAssignmentIsStoredAsDecimalText) {
    viro::Logger::setTraceEnabled(true);
    viro::test::LibraryOutput output;
    scope.controller.setCurrentState({VIROState::initialized, VIROState::loggedOut});
    const auto out = output.take();
    // The trace switch is global, so it is turned off again before the assertions.
    viro::Logger::setTraceEnabled(false);
    EXPECT_EQ(viro::KeychainAccess::shared().getStringFromKeychain("viroCurrentState"), "6");
    EXPECT_THAT(out, testing::HasSubstr("viro::StateHandler --> saveCurrentState()\n"
                                        "UUID: \t\t 8ED55690-6C1F-469B-A913-D40A05D7411A\n"));
    EXPECT_THAT(out, testing::EndsWith("\nThis state has been written into keychain: 6\n"));

    scope.controller.setCurrentState(VIROState(-2));
    EXPECT_EQ(viro::KeychainAccess::shared().getStringFromKeychain("viroCurrentState"), "-2");
}

}  // namespace
