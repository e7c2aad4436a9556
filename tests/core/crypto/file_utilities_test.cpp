// fileSize and showContent.
#include <gtest/gtest.h>

#include <string>

#include <viro/core_crypto.h>

#include "crypto_fixtures.hpp"

namespace {

using namespace viro::test::crypto;

// Pins two file helpers against files written at test time: a size of -1 for a missing or null
// path, 0 for an empty file, and a byte-exact dump to standard output that stays silent for a
// missing file.
TEST(FileUtilities, FileSizeCountsBytesAndReportsMissingFiles) {
    CryptoFixtures fixtures;
    EXPECT_EQ(fileSize("/nonexistent/viro/file"), -1);
    EXPECT_EQ(fileSize(nullptr), -1);
    EXPECT_EQ(fileSize(fixtures.write("empty", "").c_str()), 0);
    EXPECT_EQ(fileSize(fixtures.write("binary", binaryPayload(70001)).c_str()), 70001);
}

TEST(FileUtilities, ShowContentCopiesEveryByteToStandardOutput) {
    CryptoFixtures fixtures;
    // The explicit length 20 keeps the zero byte and the five characters after it, which a plain C
    // string would drop.
    const std::string bytes = std::string("first\r\nsecond\n\0third", 20);
    const auto file = fixtures.write("content", bytes);
    EXPECT_EQ(capture([&] { showContent(file.c_str()); }).out, bytes);
    const Captured missing = capture([] { showContent("/nonexistent/viro/file"); });
    EXPECT_EQ(missing.out + missing.err, "");
}

}  // namespace
