// Arbitrary texts as redirect URLs: the parameter reading and the whole
// redirect handling, including the code exchange path. A login attempt with
// the state "S" is pending, so inputs carrying "state=S" get past the state
// check; no token endpoint is selected, so an exchange sends nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/viro_api.hpp>

#include "framework/instant.hpp"
#include "framework/viro_configuration.hpp"
#include "framework/controller.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    viro::secure_store::setBackend(std::make_shared<viro::MemoryStore>());
    auto& configuration = viro::Configuration();
    configuration.setClientID("client");
    configuration.setClientSecret("secret");
    configuration.setRedirectURI("app://cb");
    configuration.setScope("openid");
    // The pending attempt never grows older than the 120 seconds it may take.
    viro::Clock::freeze(viro::Clock::now());
    viro::Controller::shared().saveStateTemporary("app://cb?state=S");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto params = viro::Controller::shared().getParams(text);
    (void)params;
    viro::Controller::shared().setWaitingForAccessToken(size % 2 == 0);
    viro::VIRO().handleURL(text);
    return 0;
}
