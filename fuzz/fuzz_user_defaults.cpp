// A user-defaults file with arbitrary contents, as another program or a crash
// may leave it: reading never fails hard, and a write either keeps the
// unreadable file aside or updates the store so that the value reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/user_defaults.hpp"

namespace {

std::filesystem::path folder() {
    static const auto dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("viro-fuzz-defaults-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = folder() / "user-defaults.json";
    std::filesystem::remove(file.string() + ".unreadable");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    viro::platform::UserDefaults defaults(file);
    (void)defaults.contains("viroFirstStart");
    (void)defaults.object("viroFirstStart");
    if (!defaults.set("viroFuzzKey", std::int64_t{42})) std::abort();
    const auto back = defaults.object("viroFuzzKey");
    if (!back || *back != viro::platform::UserDefaults::Value(std::int64_t{42})) std::abort();
    return 0;
}
