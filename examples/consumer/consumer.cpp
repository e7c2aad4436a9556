/*
 * Exits with 0 only if a login host set at run time starts the authorization URL, the nonce "42"
 * is refused with SettingError, and the controller reports uninitialized.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <viro/openid_connect.h>
#include <viro/settings.hpp>
#include <viro/viro_api.hpp>

int main() {
    viro::settings::set(viro::Setting::LoginHost, "login.consumer.test");
    try {
        viro::settings::set(viro::Setting::Nonce, "42");
        return 1;
    } catch (const viro::SettingError&) {
    }
    MemoryStruct url = _authorizationRequest("r", "c", "s", 1);
    // rfind from position 0 can match only at the start; the null test runs first because
    // std::string must not be built from null.
    const bool ok = url.memory && std::string(url.memory).rfind("https://login.consumer.test/openid/authorize?", 0) == 0;
    std::free(url.memory);
    // The controller's header needs C++20, which the package itself asks for.
    if (viro::VIRO().getState() != viro::VIROState({viro::VIROState::uninitialized})) return 1;
    std::puts(ok ? "C++ consumer: ok" : "C++ consumer: failed");
    return ok ? 0 : 1;
}
