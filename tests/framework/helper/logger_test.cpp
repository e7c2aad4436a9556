/*
 * Checks the text Logger prints and the record it keeps. The static log() prints a framed block
 * even with the trace off, while logEntry(), write() and printOut() print nothing until the
 * process-wide trace switch is on. A Logger object gathers class, function, identifier, level and
 * messages through chained calls, and printOut() prints them. Tests that turn a switch on turn it
 * off again, since it would otherwise carry over to later tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <string>

#include <viro/logger.hpp>

// Classes at global scope, so their names are exactly what the tests count.
struct Abc {};
// The virtual destructor makes the type polymorphic, so typeid on a Base reference would name the
// derived class. The static type test depends on that difference.
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};
namespace outer {
struct Named {};
}  // namespace outer

namespace {

using viro::Logger;
using viro::LogLever;

std::string rule(std::size_t n) { return std::string(n, '='); }

// Runs the callable while the library's output is being caught and returns what it printed. The
// capture has to exist before the call.
template <typename F>
std::string captured(F&& write) {
    viro::test::LibraryOutput output;
    write();
    return output.take();
}

// "Abc --> f()": L = 11 + 3 + 5 + 3 = 22 characters, so the rule has 24.
const std::string kPlain = "\n\n" + rule(24) + "\nLocation: \t Abc --> f()\n" + rule(24) + "\n";

TEST(Logger, BlockWithoutMessageMatchesByteForByte) {
    EXPECT_EQ(captured([] { Logger::log(Abc{}, "f()"); }), kPlain);
}

TEST(Logger, AbsentTextsLeaveTheirLinesOutAndEmptyOnesKeepTheLabel) {
    struct Case {
        const char* name;
        void (*write)();
        std::string expected;
    };
    // An absent text drops its whole line, while an empty one keeps the label with nothing after
    // it. The identifier goes inside the frame and the message below it, and neither changes the
    // length of the rule.
    const Case cases[] = {
        {"absent message", [] { Logger::log(Abc{}, "f()", std::optional<std::string_view>()); }, kPlain},
        {"empty message", [] { Logger::log(Abc{}, "f()", std::optional<std::string_view>("")); },
         kPlain + "Message: \t \n"},
        {"message", [] { Logger::log(Abc{}, "f()", std::optional<std::string_view>("hi")); },
         kPlain + "Message: \t hi\n"},
        {"both absent", [] { Logger::log(Abc{}, "f()", std::nullopt, std::nullopt); }, kPlain},
        {"both present", [] { Logger::log(Abc{}, "f()", "ID-1", "hi"); },
         "\n\n" + rule(24) + "\nLocation: \t Abc --> f()\nUUID: \t\t ID-1\n" + rule(24) + "\nMessage: \t hi\n"},
        {"only identifier", [] { Logger::log(Abc{}, "f()", "", std::nullopt); },
         "\n\n" + rule(24) + "\nLocation: \t Abc --> f()\nUUID: \t\t \n" + rule(24) + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(captured(c.write), c.expected) << c.name;
}

TEST(Logger, RuleCountsUserPerceivedCharactersNotBytes) {
    struct Case {
        const char* function;
        std::size_t characters;
    };
    // The first literal is split because a hex escape takes in all hex digits that follow, and the
    // "e" of "e()" is one.
    const Case cases[] = {
        {"gr\xC3\xBC\xC3\x9F" "e()", 7},               // grüße(): two-byte letters
        {"e\xCC\x81()", 3},                           // e + combining acute accent is one
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA()", 3},    // a flag of two regional indicators
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman + ZWJ + laptop
        {"\xE2\x9A\xA0\xEF\xB8\x8F", 1},              // warning sign + variation selector
        {"\r\n", 1},
    };
    for (const auto& c : cases) {
        // For the first case this is 11 + 3 + 5 + 7 + 2 = 28. Counting its 9 bytes instead of 7
        // characters would give 30.
        const std::string r = rule(11 + 3 + 5 + c.characters + 2);
        const std::string expected =
            "\n\n" + r + "\nLocation: \t Abc --> " + std::string(c.function) + "\n" + r + "\n";
        EXPECT_EQ(captured([&] { Logger::log(Abc{}, c.function); }), expected) << c.function;
    }
}

TEST(Logger, NamesTheStaticTypeOfTheObject) {
    Derived derived;
    // The object is a Derived, but log() is called through a Base reference and is expected to
    // print "Base".
    const Base& base = derived;
    const auto out = captured([&] { Logger::log(base, "f()"); });
    EXPECT_THAT(out, testing::HasSubstr("Location: \t Base --> f()\n"));
    EXPECT_EQ(Logger::className(typeid(outer::Named)), "outer::Named");
}

TEST(Logger, FrameworkLogPointsAreSilentUnlessTheTraceIsOn) {
    Logger logger(typeid(Abc));
    // Recorded while the trace is off and still printed by printOut() later: the switch holds back
    // the printing, not the recording.
    logger.withMessage("recorded");
    auto logPoints = [&] {
        Logger::logEntry(typeid(Abc), "f()", "ID-2");
        Logger::write("a message");
        // The false argument suppresses this message even when the trace is on.
        Logger::write("never shown", false);
        logger.printOut("g()");
    };
    EXPECT_EQ(captured(logPoints), "");

    Logger::setTraceEnabled(true);
    const auto out = captured(logPoints);
    // Switched off before the checks, so the trace does not stay on for later tests.
    Logger::setTraceEnabled(false);
    const std::string r = rule(24);
    // The block of printOut() has no UUID line because the record was never given an identifier.
    // Its message follows the frame without the "Message:" label.
    EXPECT_EQ(out, "\n\n" + r + "\nLocation: \t Abc --> f()\nUUID: \t\t ID-2\n" + r + "\n" + "a message\n" +
                       "\n\n" + r + "\nLocation: \t Abc --> g()\n" + r + "\nrecorded\n");
}

TEST(Logger, EntryOfAnObjectNamesItsClassAndAClassNamesItself) {
    Logger::setTraceEnabled(true);
    const auto fromObject = captured([] { Logger::logEntry(Abc{}, "f()", "X"); });
    const auto fromClass = captured([] { Logger::logEntry(typeid(Abc), "f()", "X"); });
    Logger::setTraceEnabled(false);
    EXPECT_EQ(fromObject, fromClass);
    EXPECT_THAT(fromClass, testing::HasSubstr(" Abc --> f()\nUUID: \t\t X\n"));
}

TEST(Logger, RecordLinesCarryTheirMarks) {
    Logger logger(typeid(Abc));
    logger.message("a").withMessage("b").warningMessage("c").errorMessage("d");
    EXPECT_THAT(logger.messages(),
                testing::ElementsAre("a\n", "b\n", "\u26A0\uFE0F c\n", "\U0001F4A5 d\n"));
}

TEST(Logger, ChainedCallsFillOneRecord) {
    Logger logger(typeid(outer::Named));
    EXPECT_EQ(logger.classname(), "outer::Named");
    // A new record has just its class name; identifier, level and cloud switch start out unset.
    EXPECT_FALSE(logger.uuid());
    EXPECT_FALSE(logger.logLevel());
    EXPECT_FALSE(logger.cloudLoggerEnabled());
    Logger& same = logger.info("handleURL(url:)").withUuid("U-1");
    // The chained calls return the object itself, so both names refer to one record and not to a
    // copy.
    EXPECT_EQ(&same, &logger);
    EXPECT_EQ(logger.function(), "handleURL(url:)");
    EXPECT_EQ(logger.logLevel(), LogLever::info);
    EXPECT_EQ(logger.uuid(), "U-1");

    logger.warning("w()", "careful");
    // Each call of info(), warning() or error() replaces level and function, while messages add
    // up.
    EXPECT_EQ(logger.logLevel(), LogLever::warning);
    EXPECT_EQ(logger.function(), "w()");
    logger.error("requestToken(_:)", "Error while parsing Token JSON");
    EXPECT_EQ(logger.logLevel(), LogLever::error);
    EXPECT_THAT(logger.messages(), testing::ElementsAre("careful\n", "Error while parsing Token JSON\n"));
    logger.warning("only()");
    EXPECT_EQ(logger.function(), "only()");
    // warning() without a text changed the function but added no line, so the two earlier messages
    // are still all there is.
    EXPECT_EQ(logger.messages().size(), 2u);
}

TEST(Logger, PersistentStorageSwitchIsStoredOnly) {
    EXPECT_FALSE(Logger::isPersistenStorageEnable());
    Logger::setPersistenStorageEnable(true);
    EXPECT_TRUE(Logger::isPersistenStorageEnable());
    // With the switch on, the block is the same as without it.
    EXPECT_EQ(captured([] { Logger::log(Abc{}, "f()"); }), kPlain);
    Logger::setPersistenStorageEnable(false);
}

}  // namespace
