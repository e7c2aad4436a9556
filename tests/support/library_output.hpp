// What the library printed while a test ran, taken from standard error where
// its default log sink writes. Anything on standard output fails the test:
// that stream belongs to the host.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace viro::test {

class LibraryOutput {
public:
    LibraryOutput() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    LibraryOutput(const LibraryOutput&) = delete;
    LibraryOutput& operator=(const LibraryOutput&) = delete;
    ~LibraryOutput() {
        if (!taken_) take();
    }

    // Ends the capture and returns what reached standard error.
    std::string take() {
        taken_ = true;
        std::fflush(stdout);
        std::fflush(stderr);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the library wrote on standard output";
        return printed;
    }

private:
    bool taken_ = false;
};

}  // namespace viro::test
