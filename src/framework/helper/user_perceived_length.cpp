#include "framework/helper/user_perceived_length.hpp"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace viro {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

std::size_t codePoints(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

std::size_t userPerceivedLength(std::string_view utf8) {
    if (utf8.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextCloser> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) return codePoints(utf8);
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) return codePoints(utf8);
    ubrk_setUText(it.get(), text.get(), &status);
    if (U_FAILURE(status)) return codePoints(utf8);
    std::size_t count = 0;
    ubrk_first(it.get());
    while (ubrk_next(it.get()) != UBRK_DONE) ++count;
    return count;
}

}  // namespace viro
