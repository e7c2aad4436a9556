// An answer of the Tavrel API as the client writes it out: the body when it
// is UTF-8 text, then the response's and the error's descriptions. Input: the
// first byte picks the status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <viro/url_session.hpp>

#include "framework/tavrel_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    viro::URLSessionResult result;
    viro::HTTPURLResponse response;
    response.url = "https://api.example.test/tavrel/services";
    response.statusCode = 100 + data[0] * 2;
    response.allHeaderFields = {{"Content-Type", "application/json"}};
    result.response = response;
    result.data = std::string(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string lines = viro::tavrelOutputLines(result);
    const auto text = viro::utf8String(*result.data);
    // The body is shown exactly when it is UTF-8, and then unchanged.
    if (text && lines.compare(0, text->size(), *text) != 0) std::abort();
    if (!text && !lines.starts_with("\n")) std::abort();
    if (!lines.ends_with("\nnil\n")) std::abort();
    return 0;
}
