#include "framework/helper/user_perceived_length.hpp"

#include <dlfcn.h>

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/uversion.h>

#include "platform/load_once.hpp"

namespace viro {

namespace {

// ICU's entry points carry its major version (ubrk_open is a macro for
// ubrk_open_72), so the names are spelled the way the headers spell them.
#define VIRO_ICU_TEXT(x) VIRO_ICU_TEXT_EXPANDED(x)
#define VIRO_ICU_TEXT_EXPANDED(x) #x

// ICU weighs tens of megabytes and only counting grapheme clusters needs it,
// so it is loaded on first use instead of with the library. The soname is the
// one of the ICU the library was built against: its break rules are the ones
// the counts were checked with.
constexpr const char* kIcuLibrary = "libicuuc.so." VIRO_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

struct Icu {
    decltype(&utext_openUTF8) openText = nullptr;
    decltype(&utext_close) closeText = nullptr;
    decltype(&ubrk_open) openBreaks = nullptr;
    decltype(&ubrk_setUText) setText = nullptr;
    decltype(&ubrk_first) first = nullptr;
    decltype(&ubrk_next) next = nullptr;
    decltype(&ubrk_close) closeBreaks = nullptr;

    bool complete() const { return openText && closeText && openBreaks && setText && first && next && closeBreaks; }
};

template <typename F>
void bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
}

// Loaded once and kept: the handle is never closed, as break iterators of
// other threads may be in use while the process exits.
const Icu* loadIcu(std::string& failure) {
    void* library = dlopen(kIcuLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        failure = why != nullptr ? why : kIcuLibrary;
        return nullptr;
    }
    static Icu icu;
    bind(library, VIRO_ICU_TEXT(utext_openUTF8), icu.openText);
    bind(library, VIRO_ICU_TEXT(utext_close), icu.closeText);
    bind(library, VIRO_ICU_TEXT(ubrk_open), icu.openBreaks);
    bind(library, VIRO_ICU_TEXT(ubrk_setUText), icu.setText);
    bind(library, VIRO_ICU_TEXT(ubrk_first), icu.first);
    bind(library, VIRO_ICU_TEXT(ubrk_next), icu.next);
    bind(library, VIRO_ICU_TEXT(ubrk_close), icu.closeBreaks);
    if (!icu.complete()) {
        failure = std::string(kIcuLibrary) + " lacks the break iterator functions";
        return nullptr;
    }
    return &icu;
}

const Icu* icu() {
    return platform::loadOnce<Icu, loadIcu>("ICU", "texts are measured in code points instead").first;
}

std::size_t codePoints(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

std::size_t userPerceivedLength(std::string_view utf8) {
    if (utf8.empty()) return 0;
    const Icu* lib = icu();
    if (lib == nullptr) return codePoints(utf8);
    UErrorCode status = U_ZERO_ERROR;
    auto closeText = [lib](UText* text) { lib->closeText(text); };
    std::unique_ptr<UText, decltype(closeText)> text(
        lib->openText(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status), closeText);
    if (U_FAILURE(status)) return codePoints(utf8);
    auto closeBreaks = [lib](UBreakIterator* it) { lib->closeBreaks(it); };
    std::unique_ptr<UBreakIterator, decltype(closeBreaks)> it(lib->openBreaks(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                               closeBreaks);
    if (U_FAILURE(status)) return codePoints(utf8);
    lib->setText(it.get(), text.get(), &status);
    if (U_FAILURE(status)) return codePoints(utf8);
    std::size_t count = 0;
    lib->first(it.get());
    while (lib->next(it.get()) != UBRK_DONE) ++count;
    return count;
}

}  // namespace viro
