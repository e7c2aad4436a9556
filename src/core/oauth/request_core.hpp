// Internal access to the request core's process-wide values. The exported
// buffers are written and read here under one lock so that the library's own
// calls on several threads never race on them.
#pragma once

#include <string>
#include <string_view>

namespace viro::core {

struct Endpoints {
    std::string authorization;
    std::string token;
    std::string revocation;
};

// Writes the endpoint buffers for the environment given by the lowest bit and
// returns what it wrote.
Endpoints selectEnvironment(int isProduction);

// The endpoints selected last (empty before the first selection).
Endpoints currentEndpoints();

// Draws a new verifier, stores it in codeVerifier and returns it.
std::string newCodeVerifier();

void storeCodeVerifier(std::string_view verifier);
std::string currentCodeVerifier();

}  // namespace viro::core
