/*
 * Checks jsmn_init and jsmn_parse through tables of texts with their expected tokens, result codes
 * and stop positions, and through calls that continue earlier ones. tokenize and count run a fresh
 * parser with and without a token array, and render turns the tokens into one string to compare.
 * The resume tests keep a parser between two calls and compare the outcome with a single
 * uninterrupted run. RepeatedText supplies texts of more than 2 GiB for the limit on offsets.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <viro/jsmn.h>

namespace {

using namespace std::literals;

// Tokens in a form a table can spell out: containers as their bracket with
// start-end offsets, strings and primitives as the text they cover; "/n" for
// a non-zero size.
std::string render(std::string_view text, const JsonToken* tokens, int32_t count) {
    // A container shows its size after its offsets, so [1,2] renders as "[0-5/2 1 2". A negative
    // count, as from a failed parse, gives an empty string.
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        const JsonToken& t = tokens[i];
        if (!out.empty()) out += ' ';
        switch (t.type) {
            case JsonTokenTypeObject:
            case JsonTokenTypeArray:
                out += t.type == JsonTokenTypeObject ? "{" : "[";
                out += std::to_string(t.start) + "-" + std::to_string(t.end);
                break;
            case JsonTokenTypeString:
                out += '"' + std::string(text.substr(t.start, t.end - t.start)) + '"';
                break;
            case JsonTokenTypePrimitive:
                out += std::string(text.substr(t.start, t.end - t.start));
                break;
            default:
                out += "?" + std::to_string(t.type);
        }
        if (t.size != 0) out += "/" + std::to_string(t.size);
    }
    return out;
}

// What one call returned, together with the parser state and the token array it left behind.
struct Outcome {
    int32_t result;
    JsonParser parser;
    std::vector<JsonToken> tokens;
};

Outcome tokenize(std::string_view text, uint32_t capacity = 64) {
    // The array has one slot more than the parser is told about. That keeps data() non-null at
    // capacity 0, where a null pointer would mean counting, and gives a slot to inspect after a
    // full array. The -5 marks slots that were not written.
    Outcome o{0, {}, std::vector<JsonToken>(capacity + 1, JsonToken{JsonTokenTypeUndefined, -5, -5, -5})};
    jsmn_init(&o.parser);
    o.result = jsmn_parse(&o.parser, text.data(), text.size(), o.tokens.data(), capacity);
    return o;
}

// The null array selects counting mode; the tokens of the outcome stay empty.
Outcome count(std::string_view text) {
    Outcome o{};
    jsmn_init(&o.parser);
    o.result = jsmn_parse(&o.parser, text.data(), text.size(), nullptr, 0);
    return o;
}

// Seven tokens in 23 bytes: the object, "a", 1, "b", the array at 11 to 22, true and null. The
// object's size is 2 because it counts keys, while each value counts towards its key.
constexpr std::string_view kExample = R"({"a":1,"b":[true,null]})";

TEST(JsmnInit, StartsAtTheBeginningWithoutParent) {
    // None of these values is a starting value, so a field that jsmn_init left alone would show.
    JsonParser parser{17, 4, 3};
    jsmn_init(&parser);
    EXPECT_EQ(parser.position, 0u);
    EXPECT_EQ(parser.nextToken, 0u);
    EXPECT_EQ(parser.parentToken, -1);
    jsmn_init(nullptr);  // ignored
}

TEST(JsmnParse, SplitsTextsIntoTokens) {
    struct Case {
        std::string_view text;
        int32_t result;
        std::string_view tokens;
    };
    // In [ab"c{,-1.5e3] the quote and the brace do not end a primitive, so ab"c{ is one token up
    // to the comma. Texts with a zero byte inside need the sv suffix, since a view made from a
    // plain literal would stop at that byte.
    const Case cases[] = {
        {kExample, 7, R"({0-23/2 "a"/1 1 "b"/1 [11-22/2 true null)"},
        {"", 0, ""},
        {" \t\r\n", 0, ""},
        {"[]", 1, "[0-2"},
        {"{}", 1, "{0-2"},
        {R"({"k":{"x":[1,2]},"m":[]})", 9, R"({0-24/2 "k"/1 {5-16/1 "x"/1 [10-15/2 1 2 "m"/1 [21-23)"},
        // After a key's value, a comma hands the next key back to the object.
        {R"({"a":{"b":1},"c":2})", 7, R"({0-19/2 "a"/1 {5-12/1 "b"/1 1 "c"/1 2)"},
        {R"([[1,[2]],3])", 6, "[0-11/2 [1-8/2 1 [4-7/1 2 3"},
        // Lenient: unquoted keys, bare words, missing commas, several values.
        {"{a:1}", 3, "{0-5/1 a/1 1"},
        {"[1 2 3]", 4, "[0-7/3 1 2 3"},
        {R"(1 "x" y)", 3, R"(1 "x" y)"},
        {R"([ab"c{,-1.5e3])", 3, R"([0-14/2 ab"c{ -1.5e3)"},
        // A colon attaches the next value to whatever token came last.
        {"[{}:1]", 3, "[0-6/1 {1-3/1 1"},
        {R"(["a":"b"])", 3, R"([0-9/1 "a"/1 "b")"},
        // Strings keep their escapes and every byte that is not a quote.
        {R"(["a\"b","\\","\/\b\f\n\r\t"])", 4, R"([0-28/3 "a\"b" "\\" "\/\b\f\n\r\t")"},
        {R"(["\u00e9\uABCD\uabcd"])", 2, R"([0-22/1 "\u00e9\uABCD\uabcd")"},
        {"[\"a\x01\x7f\xc3\xa9\"]", 2, "[0-9/1 \"a\x01\x7f\xc3\xa9\""},
        // A primitive ends at the end of the text.
        {"12", 1, "12"},
        {"[1]\0garbage"sv, 2, "[0-3/1 1"},
        {"\"x\"\0\"y"sv, 1, "\"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Outcome o = tokenize(c.text);
        // Has to stop the test on a mismatch, because the result is used as a count and an index
        // below.
        ASSERT_EQ(o.result, c.result);
        EXPECT_EQ(render(c.text, o.tokens.data(), o.result), c.tokens);
        EXPECT_EQ(o.parser.nextToken, static_cast<uint32_t>(c.result));
        // The slot after the last reported token must still hold the marker. The index is valid
        // even for 64 tokens thanks to the extra slot.
        EXPECT_EQ(o.tokens[c.result].start, -5) << "wrote past the tokens it reported";
    }
}

TEST(JsmnParse, ReportsFailuresWithThePositionOfTheOffendingToken) {
    struct Case {
        std::string_view text;
        uint32_t capacity;
        int32_t result;
        uint32_t position;
    };
    const Case cases[] = {
        {kExample, 3, JSMN_TOO_FEW_TOKENS, 7},  // the fourth token, "b"
        {"[[", 1, JSMN_TOO_FEW_TOKENS, 1},
        {"[1", 1, JSMN_TOO_FEW_TOKENS, 1},
        {"1", 0, JSMN_TOO_FEW_TOKENS, 0},
        {R"({"a":1)", 64, JSMN_INCOMPLETE, 6},
        {"[", 64, JSMN_INCOMPLETE, 1},
        {"[1,2", 64, JSMN_INCOMPLETE, 4},
        {R"(["abc)", 64, JSMN_INCOMPLETE, 1},
        {R"(["a\u12)", 64, JSMN_INCOMPLETE, 1},
        {R"(["ab\)", 64, JSMN_INCOMPLETE, 1},
        // A zero byte ends the text, also right after a backslash.
        {"[\"ab\\\0\"]"sv, 64, JSMN_INCOMPLETE, 1},
        {"[\"ab\0\"]"sv, 64, JSMN_INCOMPLETE, 1},
        {"{]", 64, JSMN_INVALID_CHARACTER, 1},
        {"[}", 64, JSMN_INVALID_CHARACTER, 1},
        {"}", 64, JSMN_INVALID_CHARACTER, 0},
        {"[1]]", 64, JSMN_INVALID_CHARACTER, 3},
        {R"({"a":[})", 64, JSMN_INVALID_CHARACTER, 6},
        {R"(["\x"])", 64, JSMN_INVALID_CHARACTER, 1},
        {R"(["ok","\u12G4"])", 64, JSMN_INVALID_CHARACTER, 6},
        {R"(["\u12"])", 64, JSMN_INVALID_CHARACTER, 1},  // the quote is not a hex digit
        {"[1, tr\x01ue]", 64, JSMN_INVALID_CHARACTER, 4},
        {"[1, \xc3\xa9]", 64, JSMN_INVALID_CHARACTER, 4},
        {"[de\x7fl]", 64, JSMN_INVALID_CHARACTER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Outcome o = tokenize(c.text, c.capacity);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.parser.position, c.position);
    }
}

TEST(JsmnParse, CountsWithoutATokenArray) {
    struct Case {
        std::string_view text;
        int32_t result;
    };
    // Only opening brackets, strings and primitives add to the count, so }] gives 0 and {] gives
    // 1.
    const Case cases[] = {
        {kExample, 7},
        // Containers are not matched when nothing is written.
        {R"({"a":1)", 3},
        {"[", 1},
        {"}]", 0},
        {"{]", 1},
        // Strings and primitives are still checked.
        {R"(["abc)", JSMN_INCOMPLETE},
        {R"(["\x"])", JSMN_INVALID_CHARACTER},
        {"[\xc3\xa9]", JSMN_INVALID_CHARACTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Outcome o = count(c.text);
        EXPECT_EQ(o.result, c.result);
        // No slot was taken, so the parser must not claim any tokens.
        EXPECT_EQ(o.parser.nextToken, 0u);
    }
}

TEST(JsmnParse, RefusesParsersThatDoNotFitTheArray) {
    // Left uninitialized, as the refused calls must return before looking at any token.
    JsonToken tokens[4];
    JsonParser parser{0, 5, -1};  // claims more tokens than the array holds
    EXPECT_EQ(jsmn_parse(&parser, "1", 1, tokens, 4), JSMN_TOO_FEW_TOKENS);
    // With two tokens written, the valid parents are -1, 0 and 1.
    parser = {0, 2, 2};  // parent not written yet
    EXPECT_EQ(jsmn_parse(&parser, "1", 1, tokens, 4), JSMN_INVALID_CHARACTER);
    parser = {0, 2, -3};
    EXPECT_EQ(jsmn_parse(&parser, "1", 1, tokens, 4), JSMN_INVALID_CHARACTER);
    EXPECT_EQ(jsmn_parse(nullptr, "1", 1, tokens, 4), JSMN_INVALID_CHARACTER);
    jsmn_init(&parser);
    // A null text counts as empty whatever length is passed.
    EXPECT_EQ(jsmn_parse(&parser, nullptr, 10, tokens, 4), 0);
}

// Sixteen tokens, with objects and arrays nested in each other four deep, so that stopping at
// different places leaves different parents and open containers to restore.
const std::string kNested = R"({"id":7,"list":[1,{"deep":[true,"x"]},"tail"],"end":{"k":null}})";

TEST(JsmnParse, ResumesWithALargerArrayAfterTooFewTokens) {
    const Outcome whole = tokenize(kNested);
    ASSERT_GT(whole.result, 0);
    // Tries every capacity that is too small. With 3, the first call writes the object, "id" and 7
    // and stops at "list"; the second goes on from there and returns all 16.
    for (uint32_t first = 0; first < static_cast<uint32_t>(whole.result); ++first) {
        SCOPED_TRACE(first);
        std::vector<JsonToken> tokens(first + 1);  // never a null array
        JsonParser parser;
        jsmn_init(&parser);
        ASSERT_EQ(jsmn_parse(&parser, kNested.data(), kNested.size(), tokens.data(), first), JSMN_TOO_FEW_TOKENS);
        EXPECT_EQ(parser.nextToken, first);
        // Growing may move the array. That is fine between calls because the parser refers to
        // tokens by index, not by pointer.
        tokens.resize(whole.result);
        ASSERT_EQ(jsmn_parse(&parser, kNested.data(), kNested.size(), tokens.data(), tokens.size()), whole.result);
        EXPECT_EQ(render(kNested, tokens.data(), whole.result), render(kNested, whole.tokens.data(), whole.result));
    }
}

TEST(JsmnParse, ResumesOnALongerTextAfterIncomplete) {
    // Cuts anywhere except inside a primitive, which the end of a text ends.
    const Outcome whole = tokenize(kNested);
    // Cutting true after tr would yield the token tr and later a second token ue. A cut right at
    // the start or the end of a primitive splits nothing, hence the strict comparisons.
    auto insidePrimitive = [&](std::size_t cut) {
        for (int32_t i = 0; i < whole.result; ++i) {
            const JsonToken& t = whole.tokens[i];
            if (t.type == JsonTokenTypePrimitive && t.start < static_cast<int32_t>(cut) &&
                static_cast<int32_t>(cut) < t.end)
                return true;
        }
        return false;
    };
    // Any such cut leaves the outer object open, because its closing brace is the last byte. Cut 0
    // is left out: an empty text is complete and returns 0.
    for (std::size_t cut = 1; cut < kNested.size(); ++cut) {
        if (insidePrimitive(cut)) continue;
        SCOPED_TRACE(cut);
        std::vector<JsonToken> tokens(64);
        JsonParser parser;
        jsmn_init(&parser);
        ASSERT_EQ(jsmn_parse(&parser, kNested.data(), cut, tokens.data(), tokens.size()), JSMN_INCOMPLETE);
        // The parser is not initialized again; it carries position, token count and parent over
        // from the shorter text.
        ASSERT_EQ(jsmn_parse(&parser, kNested.data(), kNested.size(), tokens.data(), tokens.size()), whole.result);
        EXPECT_EQ(render(kNested, tokens.data(), whole.result), render(kNested, whole.tokens.data(), whole.result));
    }
}

TEST(JsmnParse, ReadsACutOffStringAgainFromItsQuote) {
    const std::string text = R"(["abc\"def"])";
    std::vector<JsonToken> tokens(4);
    JsonParser parser;
    jsmn_init(&parser);
    // Six bytes end just after the backslash. Continuing from there would take the escaped quote
    // at 6 for the closing one, so the parser has to go back to the opening quote at 1.
    ASSERT_EQ(jsmn_parse(&parser, text.data(), 6, tokens.data(), 4), JSMN_INCOMPLETE);
    EXPECT_EQ(parser.position, 1u);
    // Only the array has been written; the unfinished string holds no slot.
    EXPECT_EQ(parser.nextToken, 1u);
    ASSERT_EQ(jsmn_parse(&parser, text.data(), text.size(), tokens.data(), 4), 2);
    EXPECT_EQ(render(text, tokens.data(), 2), R"([0-12/1 "abc\"def")");
}

TEST(JsmnParse, KeepsNestingDeeperThanAnyDocumentNeeds) {
    // Deep enough that open containers no longer fit any fixed working set.
    constexpr int kDepth = 5000;
    std::string text;
    // Even levels are objects and odd ones arrays, and each level adds two tokens: the container
    // and its key or its 0. With the final null that makes 10001.
    for (int i = 0; i < kDepth; ++i) text += i % 2 ? "[0," : R"({"k":)";
    text += "null";
    for (int i = kDepth - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
    std::vector<JsonToken> tokens(3 * kDepth);
    JsonParser parser;
    jsmn_init(&parser);
    const int32_t n = jsmn_parse(&parser, text.data(), text.size(), tokens.data(), tokens.size());
    ASSERT_EQ(n, 2 * kDepth + 1);
    // The closing brackets stand side by side at the end of the text. Containers come outermost
    // first in the token array, so each one ends a byte before the one preceding it.
    int32_t containerEnd = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n; ++i) {
        const JsonToken& t = tokens[i];
        if (t.type == JsonTokenTypeObject || t.type == JsonTokenTypeArray) {
            ASSERT_EQ(t.end, containerEnd--) << i;
            // An object holds its one key; an array holds the 0 and the nested value.
            ASSERT_EQ(t.size, t.type == JsonTokenTypeObject ? 1 : 2) << i;
        }
    }
}

// A text of any length whose middle is one chunk of memory mapped again and
// again, so that lengths beyond what offsets can express cost no memory.
class RepeatedText {
public:
    RepeatedText(std::string_view head, char fill, std::string_view tail, uint64_t length) : length_(length) {
        // Rounds up to whole chunks, so 2147483647 bytes take 512 chunks of 4 MiB.
        mapped_ = (length + kChunk - 1) / kChunk * kChunk;
        // The first and last chunks must be different ones, so shorter texts are left not ready.
        if (mapped_ < 2 * kChunk) return;
        // Reserves one unbroken address range first. MAP_FIXED replaces whatever is mapped at its
        // address, so the chunks may only be placed inside a range this object owns.
        void* base = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        // Three chunks back the whole text. The first and last have memory of their own; a write
        // to the middle one would show up at each of its repetitions. Head and tail must therefore
        // each fit within their own chunk.
        const int first = chunk(fill), middle = chunk(fill), last = chunk(fill);
        bool ok = first >= 0 && middle >= 0 && last >= 0;
        for (uint64_t at = 0; ok && at < mapped_; at += kChunk) {
            const int fd = at == 0 ? first : at + kChunk == mapped_ ? last : middle;
            ok = mmap(base_ + at, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
        }
        // The mappings keep the memory alive after the descriptors are closed. This runs on
        // failure too, for those that were created.
        for (int fd : {first, middle, last})
            if (fd >= 0) close(fd);
        // base_ is already set here, so the destructor releases a partly filled range as well.
        if (!ok) return;
        std::memcpy(base_, head.data(), head.size());
        std::memcpy(base_ + length - tail.size(), tail.data(), tail.size());
        ready_ = true;
    }
    ~RepeatedText() {
        // One call releases the reservation and all the chunks mapped over it.
        if (base_ != nullptr) munmap(base_, mapped_);
    }
    // A copy would unmap the same range a second time.
    RepeatedText(const RepeatedText&) = delete;
    RepeatedText& operator=(const RepeatedText&) = delete;

    // data() may be read only when this is true, as after a failure it can be null or point to
    // memory without access.
    bool ready() const { return ready_; }
    const char* data() const { return base_; }
    uint64_t size() const { return length_; }

private:
    static constexpr uint64_t kChunk = 4u << 20;

    // Returns a descriptor for a memory file filled with one byte value, or a negative number on
    // failure. The caller closes it.
    static int chunk(char fill) {
        const int fd = memfd_create("repeated-text", 0);
        if (fd < 0) return fd;
        const std::string bytes(kChunk, fill);
        // A short write counts as failure, since the rest of the chunk would not hold the fill
        // byte.
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }

    uint64_t length_;
    uint64_t mapped_ = 0;
    char* base_ = nullptr;
    bool ready_ = false;
};

TEST(JsmnParse, RejectsTextsLongerThanOffsetsCanExpress) {
    constexpr uint64_t kLastOffset = INT32_MAX;
    struct Case {
        uint64_t length;
        std::string_view tail;
        bool withTokens;
        int32_t result;
        uint32_t position;
    };
    // Blanks up to the tail. Each parser starts where tokenizing most of
    // those blanks would have left it, so only the end of the text is read.
    const Case cases[] = {
        // Everything fits: the array ends exactly at the last offset.
        {kLastOffset, R"(["x"])", true, 2, static_cast<uint32_t>(kLastOffset)},
        // One byte more, and the text is refused where offsets end...
        {kLastOffset + 1, R"(["x"]7)", true, JSMN_INVALID_CHARACTER, static_cast<uint32_t>(kLastOffset)},
        {kLastOffset + 1, R"(["x"]7)", false, JSMN_INVALID_CHARACTER, static_cast<uint32_t>(kLastOffset)},
        // ...or where the token that reaches beyond starts.
        {kLastOffset + 1, "[1, 24", true, JSMN_INVALID_CHARACTER, static_cast<uint32_t>(kLastOffset - 1)},
        {kLastOffset + 1, R"(["abc)", true, JSMN_INVALID_CHARACTER, static_cast<uint32_t>(kLastOffset - 3)},
        {kLastOffset + 1, R"(["abc)", false, JSMN_INVALID_CHARACTER, static_cast<uint32_t>(kLastOffset - 3)},
        // Past 4 GiB a 32-bit position would wrap around and start over.
        {(uint64_t{1} << 32) + 3, "[1]", false, JSMN_INVALID_CHARACTER, static_cast<uint32_t>(kLastOffset)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + std::string(c.tail));
        RepeatedText text(" ", ' ', c.tail, c.length);
        // Skipping leaves the whole test, so the remaining cases do not run either.
        if (!text.ready()) GTEST_SKIP() << "cannot map a long text";
        JsonToken tokens[4];
        JsonParser parser;
        jsmn_init(&parser);
        // Only blanks have been passed, so the token count of 0 and parent -1 from jsmn_init still
        // fit this position. The tails begin within the last 64 bytes before the limit or after
        // it.
        parser.position = static_cast<uint32_t>(kLastOffset - 64);
        EXPECT_EQ(jsmn_parse(&parser, text.data(), text.size(), c.withTokens ? tokens : nullptr, 4), c.result);
        // For "[1, 24" the 4 lies at kLastOffset itself, so the primitive begins at kLastOffset -
        // 1 and is reported there.
        EXPECT_EQ(parser.position, c.position);
    }
}

TEST(JsmnParse, StopsAtAZeroByteWhateverTheLength) {
    const char text[] = "[1,\"a\"]";
    JsonToken tokens[4];
    JsonParser parser;
    jsmn_init(&parser);
    // The length is far beyond the array, so the terminating zero of the literal is all that keeps
    // the parser from reading past it.
    EXPECT_EQ(jsmn_parse(&parser, text, UINT64_MAX, tokens, 4), 3);
    // The text has 7 characters and sizeof also counts the terminator, so parsing must stop on the
    // zero byte at 7.
    EXPECT_EQ(parser.position, sizeof text - 1);
}

}  // namespace
