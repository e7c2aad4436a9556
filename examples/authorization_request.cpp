// Prints a fresh authorization request for the configured environment: the
// URL to open, the PKCE verifier that a later code exchange will send, and its
// S256 challenge.
//
//   viro_authorization_request [--sandbox] [client_id] [redirect_uri] [scope]
//
// Hosts and the nonce come from the build or from VIRO_* environment
// variables (see viro/settings.hpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <viro/openid_connect.h>

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int production = 1;
    if (!args.empty() && args.front() == "--sandbox") {
        production = 0;
        args.erase(args.begin());
    }
    const std::string clientId = args.size() > 0 ? args[0] : "viro-demo";
    const std::string redirectUri = args.size() > 1 ? args[1] : "com.orvek.viro.demo%3A%2F%2Fcallback";
    const std::string scope = args.size() > 2 ? args[2] : "openid%20offline_access";

    MemoryStruct url = _authorizationRequest(redirectUri.c_str(), clientId.c_str(), scope.c_str(), production);
    std::unique_ptr<char, FreeDeleter> urlOwner(url.memory);
    if (url.memory == nullptr || url.size == 0) {
        std::fprintf(stderr, "The authorization request could not be built (values too long?).\n");
        return 1;
    }
    std::unique_ptr<char, FreeDeleter> challenge(generateCodeChallenge(codeVerifier));

    std::printf("environment:    %s\n", production ? "production" : "sandbox");
    std::printf("authorization:  %s\n", authorizationEndpoint);
    std::printf("token:          %s\n", tokenEndpoint);
    std::printf("url:            %s\n", url.memory);
    std::printf("code_verifier:  %s\n", codeVerifier);
    std::printf("code_challenge: %s\n", challenge ? challenge.get() : "");
    return 0;
}
