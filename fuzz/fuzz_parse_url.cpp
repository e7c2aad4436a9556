// Query splitting of arbitrary URL texts: every key and value must be a
// piece of the query, and pieces never reach past the fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/helper/viro_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto result = viro::VIROHelper::parseUrl(url);
    const auto question = url.find('?');
    if (!result) return 0;
    if (question == std::string_view::npos) std::abort();
    const auto fragment = url.find('#', question);
    const std::string_view query = url.substr(question + 1, fragment == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : fragment - question - 1);
    if (result->empty()) std::abort();
    for (const auto& [key, value] : *result) {
        if (query.find(key) == std::string_view::npos || query.find(value) == std::string_view::npos) std::abort();
        if (key.find('&') != std::string::npos || key.find('=') != std::string::npos) std::abort();
        if (value.find('&') != std::string::npos || value.find('=') != std::string::npos) std::abort();
    }
    return 0;
}
