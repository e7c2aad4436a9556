// Response header lines come straight from the peer: feed arbitrary bytes to
// the header receiver, line by line and as one block, and check that every
// stored field stays inside its own line and is trimmed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <viro/http_request.h>

#include "core/http_internal.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool endsInSpace(const char* text) {
    const std::size_t n = std::strlen(text);
    return n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]));
}

void checkFields(const HttpRequest* request) {
    for (const HttpHeaderField* field = request->responseHeaders; field != nullptr; field = field->next) {
        check(field->line != nullptr && field->name == field->line);
        const std::size_t nameLength = std::strlen(field->name);
        const std::size_t valueLength = std::strlen(field->value);
        check(!endsInSpace(field->value));
        if (field->value == field->name + nameLength) {
            // No colon: the whole trimmed line is the name.
            check(valueLength == 0 && nameLength >= 3 && !endsInSpace(field->name));
        } else {
            // The value starts right behind the colon of the same line.
            check(field->value == field->name + nameLength + 1);
            check(nameLength + 1 + valueLength >= 3);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HttpRequest* request = _httpCreateRequest("http://127.0.0.1:1/", "GET", nullptr, 0, nullptr, 0, 0, 0);
    if (request == nullptr) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);

    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        std::string line = bytes.substr(start, end - start);
        check(viro::core::http::writeHeaderCallback(line.data(), 1, line.size(), request) == line.size());
        start = end;
    }
    check(viro::core::http::writeHeaderCallback(bytes.data(), 1, bytes.size(), request) == bytes.size());
    checkFields(request);

    std::string text = bytes.c_str();
    const std::size_t before = text.size();
    char* trimmed = trim(text.data());
    check(trimmed == text.data() && !endsInSpace(trimmed) && std::strlen(trimmed) <= before);

    http_destroy_request(request);
    return 0;
}
