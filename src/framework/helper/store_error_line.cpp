#include "framework/helper/store_error_line.hpp"

#include <cstdio>
#include <string>

namespace viro {

void writeStoreErrorLine(const std::exception& failure) {
    const std::string line = std::string("error: ") + failure.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace viro
