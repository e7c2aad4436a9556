/*
 * Checks the path of library messages to the log sink: an installed sink gets the exact bytes with
 * their level, and without one the same bytes are printed. A table of producers, one each for the
 * trace, the store errors and the Tavrel client, drives all the tests. RecordingSink collects what
 * arrives, while LibraryOutput catches what is printed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <viro/log_sink.hpp>
#include <viro/logger.hpp>

#include "framework/helper/store_error_line.hpp"
#include "framework/tavrel_output.hpp"
#include "support/library_output.hpp"

// Declared at global scope so that the location line shows the bare name "Abc", without a
// namespace.
struct Abc {};

namespace {

using viro::LogLevel;

// Owns a copy of the text, because the sink is handed just a view.
struct Heard {
    LogLevel level;
    std::string text;
};

// Installs a recording sink for one test and restores the default after it.
class RecordingSink {
public:
    explicit RecordingSink(LogLevel minimum = LogLevel::debug) {
        // The sink keeps a pointer to this object, so the destructor has to remove it before the
        // object is gone.
        viro::setLogSink([this](LogLevel level, std::string_view text) { heard.push_back({level, std::string(text)}); },
                         minimum);
    }
    ~RecordingSink() { viro::setLogSink({}); }
    std::vector<Heard> heard;
};

// A message may arrive in several pieces, so the tests compare the pieces put together.
std::string joined(const std::vector<Heard>& heard) {
    std::string out;
    for (const auto& h : heard) out += h.text;
    return out;
}

struct Producer {
    const char* name;
    std::function<void()> write;
    LogLevel level;
    std::string text;
};

const std::vector<Producer>& producers() {
    static const std::vector<Producer> list = {
        {"trace block", [] { viro::Logger::log(Abc{}, "f()", std::optional<std::string_view>("hi")); },
         LogLevel::debug,
         "\n\n========================\nLocation: \t Abc --> f()\n========================\nMessage: \t hi\n"},
        {"secure-store failure", [] { viro::writeStoreErrorLine(std::runtime_error("the keyring is locked")); },
         LogLevel::error, "error: the keyring is locked\n"},
        {"Tavrel client lines", [] { viro::writeTavrelOutput("body\nresponse\nnil\n"); }, LogLevel::info,
         "body\nresponse\nnil\n"},
    };
    return list;
}

TEST(LogSink, EveryMessageReachesTheInstalledSinkByteForByteWithItsLevel) {
    for (const auto& p : producers()) {
        viro::test::LibraryOutput output;
        std::vector<Heard> heard;
        {
            RecordingSink sink;
            p.write();
            // Copied out here because the recorder ends with this block, which also restores the
            // default sink before the checks run.
            heard = sink.heard;
        }
        EXPECT_EQ(output.take(), "") << p.name << ": printed although a sink was installed";
        ASSERT_FALSE(heard.empty()) << p.name;
        EXPECT_EQ(joined(heard), p.text) << p.name;
        for (const auto& h : heard) EXPECT_EQ(h.level, p.level) << p.name;
    }
}

TEST(LogSink, DefaultWritesTheSameBytesToStandardErrorAndNothingToStandardOutput) {
    for (const auto& p : producers()) {
        viro::test::LibraryOutput output;
        p.write();
        EXPECT_EQ(output.take(), p.text) << p.name;
    }
}

TEST(LogSink, MessagesBelowTheChosenLevelAreDropped) {
    RecordingSink sink(LogLevel::warning);
    for (const auto& p : producers()) p.write();
    // The debug trace and the info lines fall below warning, so of the three messages just the
    // error is left.
    ASSERT_EQ(sink.heard.size(), 1u);
    EXPECT_EQ(sink.heard[0].level, LogLevel::error);
    EXPECT_EQ(sink.heard[0].text, "error: the keyring is locked\n");
}

}  // namespace
