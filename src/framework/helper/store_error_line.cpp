/*
 * Formats a caught exception as one error line and hands it to the log output.
 */
#include "framework/helper/store_error_line.hpp"

#include <string>

#include "core/log_output.hpp"

namespace viro {

void writeStoreErrorLine(const std::exception& failure) {
    const std::string line = std::string("error: ") + failure.what() + "\n";
    logOutput(LogLevel::error, line);
}

}  // namespace viro
