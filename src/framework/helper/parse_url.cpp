// Query splitting of VIROHelper. Keys and values are taken exactly as they
// stand in the URL: no percent-decoding, no "+" to space.
#include <vector>

#include "framework/helper/viro_helper.hpp"

namespace viro {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// The text between the first "?" and the following "#"; absent when the URL
// has no "?" before its fragment.
std::optional<std::string_view> queryOf(std::string_view url) {
    const auto fragment = url.find('#');
    const auto question = url.find('?');
    if (question == std::string_view::npos || question > fragment) return std::nullopt;
    const auto end = fragment == std::string_view::npos ? url.size() : fragment;
    return url.substr(question + 1, end - question - 1);
}

}  // namespace

std::optional<std::map<std::string, std::string>> VIROHelper::parseUrl(std::string_view url) {
    const auto query = queryOf(url);
    if (!query) return std::nullopt;
    std::map<std::string, std::string> result;
    for (std::string_view piece : split(*query, '&')) {
        const auto parts = split(piece, '=');
        if (parts.size() >= 2) {
            result.insert_or_assign(std::string(parts[0]), std::string(parts[1]));
        } else {
            result.insert_or_assign(std::string(piece), std::string());
        }
    }
    return result;
}

}  // namespace viro
