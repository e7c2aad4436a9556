// The tokenizer built for AVX2: thirty-two bytes a block, so that most keys,
// short values and indentation runs end within the first block read. Built
// with -mavx2 (src/core/CMakeLists.txt) and chosen only where the processor
// has it.

#include "core/oauth/jsmn_tokenizer.hpp"

#if defined(__AVX2__)
#include <immintrin.h>

namespace {

struct Avx2Blocks {
    static constexpr uint32_t kWidth = 32;

    // Bit i set: byte i of the block at `p` ends the run.
    template <Run kRun>
    [[gnu::always_inline]] static uint32_t runEnds(const unsigned char* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        auto is = [&](char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); };
        uint32_t goesOn;
        if constexpr (kRun == Run::kBlanks) {
            goesOn = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_or_si256(_mm256_or_si256(is(' '), is('\n')), _mm256_or_si256(is('\r'), is('\t')))));
        } else if constexpr (kRun == Run::kString) {
            return static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(is('"'), is('\\')), is('\0'))));
        } else {
            // Printable is 33 to 126: a signed compare puts 128 and above below 33.
            const __m256i printable = _mm256_andnot_si256(is(127), _mm256_cmpgt_epi8(v, _mm256_set1_epi8(32)));
            const __m256i delimiter =
                _mm256_or_si256(_mm256_or_si256(is(','), is(':')), _mm256_or_si256(is(']'), is('}')));
            goesOn = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(delimiter, printable)));
        }
        return ~goesOn;
    }
};

}  // namespace

viro::jsmn_detail::Tokenize viro::jsmn_detail::avx2Tokenizer() {
    __builtin_cpu_init();  // may run before the constructors that would have done it
    return __builtin_cpu_supports("avx2") ? tokenizeWith<Avx2Blocks> : nullptr;
}

#else

viro::jsmn_detail::Tokenize viro::jsmn_detail::avx2Tokenizer() { return nullptr; }

#endif
