#include <cstdio>
#include <cstdlib>
#include <string>

#include <viro/openid_connect.h>
#include <viro/settings.hpp>

int main() {
    viro::settings::set(viro::Setting::LoginHost, "login.consumer.test");
    try {
        viro::settings::set(viro::Setting::Nonce, "42");
        return 1;
    } catch (const viro::SettingError&) {
    }
    MemoryStruct url = _authorizationRequest("r", "c", "s", 1);
    const bool ok = url.memory && std::string(url.memory).rfind("https://login.consumer.test/openid/authorize?", 0) == 0;
    std::free(url.memory);
    std::puts(ok ? "C++ consumer: ok" : "C++ consumer: failed");
    return ok ? 0 : 1;
}
