/*
 * Checks, splits and encodes URL texts byte by byte. queryItems accepts a URL only after
 * isWellFormedURL has passed it, then cuts out the query and decodes each name and value. The two
 * encoders share encodeKeeping and differ only in the set of characters they leave alone.
 */
#include "framework/url_query.hpp"

#include <cctype>

namespace viro {
namespace {

// Plain ranges keep the result independent of the locale and well defined for negative char
// values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isQueryChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?'; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A colon counts as the end of a scheme only if it comes before any "/", "?" or "#": "a/b:c" is
// relative and passes, while "1a:b" and ":b" fail.
bool hasValidScheme(std::string_view text) {
    auto end = text.find_first_of(":/?#");
    if (end == std::string_view::npos || text[end] != ':') return true;  // a relative reference
    if (end == 0 || !isAlpha(text[0])) return false;
    for (std::size_t i = 1; i < end; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// "[" and "]" belong to an IPv6 literal in the authority and nowhere else.
std::size_t authorityEnd(std::string_view text) {
    auto start = text.find("//");
    auto schemeEnd = text.find_first_of("/?#");
    if (start == std::string_view::npos || start != schemeEnd) return 0;
    auto end = text.find_first_of("/?#", start + 2);
    return end == std::string_view::npos ? text.size() : end;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hexadecimal digits after it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string encodeKeeping(std::string_view text, bool (*keep)(char)) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (keep(c)) {
            out += c;
        } else {
            // Without the cast a byte above 127 could be negative and index before the start of
            // `hex`. Byte 0xC3 becomes "%C3".
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

}  // namespace

bool isWellFormedURL(std::string_view text) {
    if (!hasValidScheme(text)) return false;
    const std::size_t bracketsUntil = authorityEnd(text);
    bool seenHash = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // At least two more characters must follow: "%4" at the end of the text fails, "%41"
            // passes.
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            i += 2;
        } else if (c == '#') {
            if (seenHash) return false;
            seenHash = true;
        } else if (c == '[' || c == ']') {
            if (i >= bracketsUntil) return false;
        } else if (!isQueryChar(c)) {
            return false;
        }
    }
    return true;
}

ParamMap queryItems(std::string_view url) {
    ParamMap items;
    if (!isWellFormedURL(url)) return items;
    auto hash = url.find('#');
    auto beforeFragment = url.substr(0, hash);
    auto question = beforeFragment.find('?');
    if (question == std::string_view::npos) return items;
    auto query = beforeFragment.substr(question + 1);
    if (query.empty()) return items;
    std::size_t start = 0;
    while (true) {
        // Splitting comes before decoding, so "%26" inside a value does not start a new item.
        // "a=1&a=2&b&c=" gives a the value "2", b no value and c an empty text.
        auto end = query.find('&', start);
        auto item = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only the first "=" separates: "a=b=c" gives a the value "b=c".
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            // An empty item, as after a trailing "&", lands here too and adds an entry with an
            // empty name.
            items[percentDecode(item)] = std::nullopt;
        } else {
            items[percentDecode(item.substr(0, equals))] = percentDecode(item.substr(equals + 1));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

// "&" and "=" stay, so a value holding them would split into further items. "%" becomes "%25", so
// text already encoded is encoded twice.
std::string percentEncodeForQuery(std::string_view text) { return encodeKeeping(text, &isQueryChar); }

// A space becomes "%20" and "+" becomes "%2B".
std::string formEncode(std::string_view text) { return encodeKeeping(text, &isUnreserved); }

}  // namespace viro
