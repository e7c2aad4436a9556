// Setting values from the environment, which any user can set before a host
// app starts: each value is taken whole or refused (the build's value stays),
// and a value taken from the environment is one a host could set as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <viro/log_sink.hpp>
#include <viro/settings.hpp>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    viro::setLogSink([](viro::LogLevel, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto key = static_cast<viro::Setting>(data[0] % 32);
    std::string name;
    try {
        name = std::string(viro::settings::name(key));
    } catch (const viro::SettingError&) {
        return 0;  // no such setting
    }
    // The environment cannot hold a zero byte: the value ends at the first.
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    value = value.substr(0, value.find('\0'));

    ::unsetenv(name.c_str());
    viro::settings::reset(key);
    const std::string builtIn = viro::settings::get(key);
    ::setenv(name.c_str(), value.c_str(), 1);
    viro::settings::reset(key);
    const std::string taken = viro::settings::get(key);
    ::unsetenv(name.c_str());

    if (taken != value && taken != builtIn) std::abort();
    if (taken == value) viro::settings::set(key, value);  // throws (and fails the run) if a host could not
    viro::settings::reset(key);
    return 0;
}
