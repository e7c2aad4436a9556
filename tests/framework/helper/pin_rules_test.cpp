/*
 * Checks the PIN rules of VIROHelper, the strict and the plain one side by side on the same
 * inputs, and the padding with zeros. Lengths count characters, not bytes, in all of them.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/helper/viro_helper.hpp"

namespace {

using viro::PinCheck;
using viro::VIROHelper;

// The expected messages are compared character for character, so a change of wording in the helper
// has to be made here too.
const std::string kSecureMinimum = "Ihre Pin muss mindestens 8 Zeichen lang seien.";
const std::string kPlainMinimum = "Ihre Pin muss mindestens 6 Zeichen lang seien.";
const std::string kMaximum = "Ihre PIN darf maximal 16 Zeichen lang sein.";
const std::string kNotSecure = "Ihre PIN ist nicht sicher.";

// One PIN with the result expected from each rule: whether it is accepted, and the message, if
// there is one.
struct Case {
    std::string pin;
    PinCheck secure;
    PinCheck plain;
};

TEST(PinRules, SecureAndPlainRulesInTheirOrder) {
    const std::string strong20 = "Abcdefghijklmnopqrs1";
    // The secure rule looks at strength first, so a strong PIN passes at 5 or 20 characters.
    // Others need 8 to 16 and are then accepted with a message that they are not secure. The plain
    // rule accepts 6 to 16 characters.
    const Case cases[] = {
        {"", {false, kSecureMinimum}, {false, kPlainMinimum}},
        {"abcdefg", {false, kSecureMinimum}, {true, std::nullopt}},
        {"abcde", {false, kSecureMinimum}, {false, kPlainMinimum}},
        {"aB3!e", {true, std::nullopt}, {false, kPlainMinimum}},  // strong although short
        {"Abcdefgh", {true, std::nullopt}, {true, std::nullopt}},
        {"abcdefghij", {true, kNotSecure}, {true, std::nullopt}},
        {std::string(16, 'a'), {true, kNotSecure}, {true, std::nullopt}},
        {std::string(17, 'a'), {false, kMaximum}, {false, kMaximum}},
        {strong20, {true, std::nullopt}, {false, kMaximum}},  // strong whatever its length
        // Six umlauts are six characters, not twelve bytes.
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", {false, kSecureMinimum}, {true, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VIROHelper::validateSecurePin(c.pin), c.secure) << "secure: " << c.pin;
        EXPECT_EQ(VIROHelper::validatePin(c.pin), c.plain) << "plain: " << c.pin;
    }
}

TEST(PinRules, InsertMissingZerosPadsToSeventeenCharacters) {
    struct Pad {
        std::string in;
        std::string out;
    };
    // "42" gets 15 zeros to reach 17. The one umlaut gets 16, which makes 17 characters but 18
    // bytes.
    const Pad cases[] = {
        {"", std::string(17, '0')},
        {std::string(16, '7'), "0" + std::string(16, '7')},
        {"42", std::string(15, '0') + "42"},
        {std::string(17, '9'), std::string(17, '9')},
        {std::string(20, '9'), std::string(20, '9')},  // longer texts stay as they are
        {"\xC3\xA4", std::string(16, '0') + "\xC3\xA4"},
    };
    for (const auto& c : cases) EXPECT_EQ(VIROHelper::insertMissingZeros(c.in), c.out) << c.in;
}

}  // namespace
