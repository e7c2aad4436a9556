// Response header lines of a bearer session's transfer, as libcurl hands them
// over one by one, into the response's fields and its one-line description.
// Input: header lines separated by "\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <viro/url_session.hpp>

#include "platform/url_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    viro::HTTPURLResponse response;
    response.url = "https://api.example.test/v1/items";
    response.statusCode = 200;
    for (std::size_t start = 0; start <= input.size();) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        viro::platform::addResponseHeaderLine(response.allHeaderFields, input.substr(start, end - start + 1));
        start = end + 1;
    }
    for (const auto& [name, value] : response.allHeaderFields) {
        if (name.empty() || name.find(':') != std::string::npos) std::abort();
        if (response.value(name) != value) std::abort();
    }
    // One line whatever the server sent, so that it cannot forge log lines.
    if (response.description().find('\n') != std::string::npos) std::abort();
    return 0;
}
