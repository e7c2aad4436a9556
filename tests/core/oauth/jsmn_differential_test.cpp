// The tokenizer against two real JSON parsers on valid documents, and against
// the backward-scan reference on anything at all.
#include <gtest/gtest.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/mman.h>
#include <unistd.h>
#include <viro/jsmn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/oauth/jsmn_comparison.hpp"

namespace {

using namespace std::literals;
using viro::test::compareOnFuzzInput;
using viro::test::compareTokenizers;
using viro::test::tokenizerCallSequences;

// Random valid JSON with the whitespace, escapes, numbers and nesting that
// documents really contain.
class DocumentGenerator {
public:
    explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

    std::string document(int maxDepth) {
        std::string out;
        blank(out);
        value(out, maxDepth);
        blank(out);
        return out;
    }

    std::mt19937& random() { return random_; }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void blank(std::string& out) {
        static constexpr std::string_view kBlanks[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
        out += kBlanks[pick(std::size(kBlanks))];
    }

    void string(std::string& out) {
        static constexpr std::string_view kPieces[] = {"a",
                                                       "id",
                                                       "Hello",
                                                       " ",
                                                       "0",
                                                       "\\\"",
                                                       "\\\\",
                                                       "\\/",
                                                       "\\b",
                                                       "\\f",
                                                       "\\n",
                                                       "\\r",
                                                       "\\t",
                                                       "\\u00e9",
                                                       "\\uABCD",
                                                       "\\ud83d\\ude00",
                                                       "\xc3\xa9",
                                                       "\xe2\x82\xac",
                                                       "\xf0\x9f\x98\x80",
                                                       "{",
                                                       "]",
                                                       ":",
                                                       ","};
        out += '"';
        for (int n = pick(8); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
        out += '"';
    }

    void value(std::string& out, int depth) {
        static constexpr std::string_view kScalars[] = {"0",    "-0",    "17",   "-3.25", "6.02e23",     "1E-9",
                                                        "true", "false", "null", "1e+2",  "123456789012"};
        const int kind = depth > 0 ? pick(5) : 2 + pick(5);
        if (kind < 2) {
            const bool object = kind == 0;
            out += object ? '{' : '[';
            const int members = pick(8);
            for (int i = 0; i < members; ++i) {
                if (i > 0) out += ',';
                blank(out);
                if (object) {
                    out += "\"k" + std::to_string(i) + "\"";  // unique keys keep member order unambiguous
                    blank(out);
                    out += ':';
                    blank(out);
                }
                value(out, depth - 1);
                blank(out);
            }
            out += object ? '}' : ']';
        } else if (kind < 4) {
            string(out);
        } else {
            out += kScalars[pick(std::size(kScalars))];
        }
    }

    std::mt19937 random_;
};

// Tokens as a SAX reader sees them. Events arrive right after their last byte
// is read; a token starts at the first byte that is not blank, comma or colon
// after the previous event.
class ExpectedTokens : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ExpectedTokens> {
public:
    ExpectedTokens(std::string_view text, const rapidjson::MemoryStream& stream) : text_(text), stream_(stream) {}

    std::vector<JsonToken> tokens;

    bool Default() { return scalar(JsonTokenTypePrimitive, 0); }
    bool String(const char*, rapidjson::SizeType, bool) { return scalar(JsonTokenTypeString, 0); }
    bool Key(const char*, rapidjson::SizeType, bool) { return scalar(JsonTokenTypeString, 1); }
    bool StartObject() { return open(JsonTokenTypeObject); }
    bool StartArray() { return open(JsonTokenTypeArray); }
    bool EndObject(rapidjson::SizeType members) { return close(members); }
    bool EndArray(rapidjson::SizeType elements) { return close(elements); }

private:
    int32_t here() const { return static_cast<int32_t>(stream_.Tell()); }

    int32_t nextStart() const {
        int32_t at = previousEnd_;
        while (std::string_view(" \t\r\n,:").find(text_[at]) != std::string_view::npos) ++at;
        return at;
    }

    bool scalar(JsonTokenType type, int32_t size) {
        const bool quoted = type == JsonTokenTypeString;
        tokens.push_back({type, nextStart() + quoted, here() - quoted, size});
        previousEnd_ = here();
        return true;
    }

    bool open(JsonTokenType type) {
        tokens.push_back({type, here() - 1, -1, 0});
        open_.push_back(tokens.size() - 1);
        previousEnd_ = here();
        return true;
    }

    bool close(rapidjson::SizeType children) {
        JsonToken& container = tokens[open_.back()];
        open_.pop_back();
        container.end = here();
        container.size = static_cast<int32_t>(children);
        previousEnd_ = here();
        return true;
    }

    std::string_view text_;
    const rapidjson::MemoryStream& stream_;
    std::vector<std::size_t> open_;
    int32_t previousEnd_ = 0;
};

std::vector<JsonToken> saxTokens(const std::string& text) {
    // A stream the reader works on in place, so that the handler sees where
    // it is (the reader copies string streams into locals while it runs).
    rapidjson::MemoryStream stream(text.data(), text.size());
    ExpectedTokens handler(text, stream);
    rapidjson::Reader reader;
    const bool ok = !reader.Parse(stream, handler).IsError();
    EXPECT_TRUE(ok) << "the generator made invalid JSON: " << text;
    return handler.tokens;
}

std::vector<JsonToken> ourTokens(const std::string& text) {
    JsonParser parser;
    jsmn_init(&parser);
    const int32_t needed = jsmn_parse(&parser, text.data(), text.size(), nullptr, 0);
    EXPECT_GE(needed, 0);
    std::vector<JsonToken> tokens(std::max(needed, 1));
    jsmn_init(&parser);
    const int32_t n = jsmn_parse(&parser, text.data(), text.size(), tokens.data(), tokens.size());
    EXPECT_EQ(n, needed);
    tokens.resize(std::max(n, 0));
    return tokens;
}

std::string describe(const std::vector<JsonToken>& tokens, std::size_t at) {
    return at < tokens.size() ? viro::test::describeToken(tokens[at]) : "<none>";
}

// Walks the document tree in token order: every container's kind and member
// count, every key, string and scalar compared by value with what the
// corresponding token's bytes parse to.
void expectSameTree(const std::string& text, const std::vector<JsonToken>& tokens) {
    const auto root = nlohmann::ordered_json::parse(text);
    struct Pending {
        const nlohmann::ordered_json* value;
        std::string key;
        bool hasKey;  // an object member: its key token comes first
    };
    std::vector<Pending> stack{{&root, {}, false}};
    std::size_t at = 0;
    auto slice = [&](const JsonToken& t) { return text.substr(t.start, t.end - t.start); };
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        ASSERT_LT(at, tokens.size());
        if (p.hasKey) {
            const JsonToken& key = tokens[at++];
            ASSERT_EQ(key.type, JsonTokenTypeString);
            EXPECT_EQ(key.size, 1);
            EXPECT_EQ(nlohmann::json::parse('"' + slice(key) + '"').get<std::string>(), p.key);
            ASSERT_LT(at, tokens.size());
        }
        const JsonToken& t = tokens[at++];
        const auto& v = *p.value;
        if (v.is_object() || v.is_array()) {
            ASSERT_EQ(t.type, v.is_object() ? JsonTokenTypeObject : JsonTokenTypeArray) << at - 1;
            EXPECT_EQ(t.size, static_cast<int32_t>(v.size()));
            EXPECT_EQ(text[t.start], v.is_object() ? '{' : '[');
            EXPECT_EQ(text[t.end - 1], v.is_object() ? '}' : ']');
            // Pushed in reverse so that the first member comes off first.
            if (v.is_object()) {
                std::vector<Pending> members;
                for (const auto& [key, member] : v.items()) members.push_back({&member, key, true});
                stack.insert(stack.end(), members.rbegin(), members.rend());
            } else {
                for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, {}, false});
            }
        } else if (v.is_string()) {
            ASSERT_EQ(t.type, JsonTokenTypeString) << at - 1;
            EXPECT_EQ(t.size, 0);
            EXPECT_EQ(nlohmann::json::parse('"' + slice(t) + '"'), v);
        } else {
            ASSERT_EQ(t.type, JsonTokenTypePrimitive) << at - 1;
            EXPECT_EQ(t.size, 0);
            EXPECT_EQ(nlohmann::json::parse(slice(t)), v);
        }
    }
    EXPECT_EQ(at, tokens.size());
}

void expectMatchesRealParsers(const std::string& text) {
    SCOPED_TRACE(text.size() > 300 ? text.substr(0, 300) + "..." : text);
    const std::vector<JsonToken> ours = ourTokens(text);
    const std::vector<JsonToken> theirs = saxTokens(text);
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(std::memcmp(&ours[i], &theirs[i], sizeof(JsonToken)), 0)
            << "token " << i << ": " << describe(ours, i) << ", SAX " << describe(theirs, i);
    expectSameTree(text, ours);
}

std::string nested(int depth, std::string_view leaf) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 3 == 0 ? "{\"k\":" : i % 3 == 1 ? "[1,{},\"s\"," : "[";
    text += leaf;
    for (int i = depth - 1; i >= 0; --i) text += i % 3 == 0 ? "}" : "]";
    return text;
}

std::string flatArray(int objects) {
    std::string text = "[";
    for (int i = 0; i < objects; ++i)
        text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"on":true,"tags":["a",null]})";
    return text + "]";
}

TEST(JsmnAgainstRealParsers, AgreesOnGeneratedDocuments) {
    DocumentGenerator generator(20261216);
    for (int i = 0; i < 400; ++i) {
        expectMatchesRealParsers(generator.document(1 + i % 6));
        if (HasFatalFailure()) return;
    }
}

TEST(JsmnAgainstRealParsers, AgreesOnEdgeCases) {
    const std::string cases[] = {"[]", "{}", "0", "-0", "\"\"", "true", "[[[]]]", "[{}]", R"({"":""})", R"({"a":{}})",
                                 " \n[ 1 , 2 ]\t", R"(["\"\\\/\b\f\n\r\t\u0000\uFFFF"])", "[\"\xf0\x9f\x98\x80\"]",
                                 "[1e300,-1e-300,0.0]", R"({"a":[{"b":[{"c":[]}]}],"d":{}})",
                                 // Deeper than the tokenizer keeps at hand, and long flat runs.
                                 nested(3000, "null"), nested(2000, "[]"), flatArray(3000)};
    for (const std::string& text : cases) {
        expectMatchesRealParsers(text);
        if (HasFatalFailure()) return;
    }
}

void expectSameAsReference(const std::string& text, uint32_t capacity, std::size_t step) {
    for (const auto& calls : tokenizerCallSequences(text.size(), capacity, step)) {
        const std::string difference = compareTokenizers(text, calls);
        ASSERT_EQ(difference, "") << "text (" << text.size() << " bytes): " << text;
    }
}

TEST(JsmnAgainstReference, AgreesOnRandomBytes) {
    // Mostly bytes that mean something to a tokenizer, so that random texts
    // get past their first few characters.
    static constexpr std::string_view kAlphabet = "{}[]{}[]\"\"\"::,,,  \\\\u0aZfbnt\x01\x7f\xc3\0\n"sv;
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        std::string text(std::uniform_int_distribution<int>(0, 48)(random), ' ');
        for (char& c : text) c = kAlphabet[random() % kAlphabet.size()];
        expectSameAsReference(text, random() % 12, 1 + random() % 5);
        if (HasFatalFailure()) return;
    }
}

std::string mutate(std::string text, std::mt19937& random) {
    static constexpr std::string_view kBytes = "{}[]\":,\\ u1x\x01\xe9";
    for (int n = 1 + random() % 4; n > 0 && !text.empty(); --n) {
        const std::size_t at = random() % text.size();
        switch (random() % 5) {
            case 0:
                text[at] = kBytes[random() % kBytes.size()];
                break;
            case 1:
                text.erase(at, 1 + random() % 3);
                break;
            case 2:
                text.insert(at, 1, kBytes[random() % kBytes.size()]);
                break;
            case 3:
                text.resize(at);
                break;
            default:
                text.insert(at, text.substr(random() % text.size(), random() % 16));
        }
    }
    return text;
}

TEST(JsmnAgainstReference, AgreesOnMutatedDocuments) {
    DocumentGenerator generator(99);
    for (int i = 0; i < 1500; ++i) {
        const std::string valid = generator.document(1 + i % 5);
        const std::string text = i % 4 == 0 ? valid : mutate(valid, generator.random());
        expectSameAsReference(text, generator.random()() % 40, 1 + generator.random()() % 9);
        if (HasFatalFailure()) return;
    }
}

TEST(JsmnAgainstReference, AgreesBeyondTheNestingItKeepsAtHand) {
    std::mt19937 random(3);
    const std::string texts[] = {nested(2500, "1"), nested(1500, "[1,[2,"), nested(1200, "}") + "]]]]",
                                 mutate(nested(2200, "\"x\""), random), flatArray(400)};
    for (const std::string& text : texts) {
        for (uint32_t capacity : {0u, 700u, 3000u}) {
            expectSameAsReference(text, capacity, 1009);
            if (HasFatalFailure()) return;
        }
    }
}

// Runs of closed tokens below open containers that a cache-full of nesting
// keeps evicting: the texts that made the tokenizer rescan the same run
// once per group. Each run sits below one or more open containers, so the
// remembered run has to be joined, replaced and jumped over correctly.
std::string closedRunsBelowEvictedContainers(const std::vector<int>& runs, int groups, int depth) {
    std::string text;
    for (int run : runs) {
        text += '[';
        for (int i = 0; i < run; ++i) text += "1,";
    }
    text += '[';
    for (int g = 0; g < groups; ++g) text += std::string(depth, '[') + "{\"k\":0}" + std::string(depth, ']');
    return text + std::string(runs.size() + 1, ']');
}

TEST(JsmnAgainstReference, AgreesWhereEvictedContainersSitAboveLongClosedRuns) {
    std::mt19937 random(11);
    const std::string texts[] = {
        closedRunsBelowEvictedContainers({3000}, 4, 1024),
        closedRunsBelowEvictedContainers({1500, 1500}, 3, 1025),
        closedRunsBelowEvictedContainers({10, 2000, 700}, 3, 1100),
        closedRunsBelowEvictedContainers({2000}, 3, 2100),
        mutate(closedRunsBelowEvictedContainers({800, 900}, 3, 1030), random),
    };
    for (const std::string& text : texts) {
        for (uint32_t capacity : {0u, 900u, 6000u}) {
            expectSameAsReference(text, capacity, 2003);
            if (HasFatalFailure()) return;
        }
    }
}

// The runs the tokenizer reads a block at a time, with what opens and closes
// them in a text.
struct BlockRun {
    const char* name;
    std::string_view open;
    char fill;
    std::string_view close;
};

constexpr BlockRun kBlockRuns[] = {
    {"string", "[\"", 'a', "\"]"},
    {"primitive", "[", '7', "]"},
    {"blanks", "[", ' ', "1]"},
};

// A byte of each kind the block scans tell apart: blanks, quote, backslash,
// zero, delimiters, brackets, printable bytes, control bytes, 127 and bytes
// of 128 and above, and what an escape may be followed by.
constexpr unsigned char kByteKinds[] = {' ', '\t', '\n', '\r', '"', '\\', 0,   ',',  ':',  ']', '}', '{',  '[', 'a',
                                        '0', '-',  'u',  'n',  '/', '!',  '~', 0x01, 0x1f, 127, 128, 0xc3, 0xff};

// Every kind of byte at every offset of the first blocks a run is read in
// (sixteen bytes, then thirty-two for the wide build, then what is left
// before the text's end), with the text cut off at every byte.
TEST(JsmnAgainstReference, AgreesOnEveryKindOfByteAtEveryOffsetOfARun) {
    for (const BlockRun& run : kBlockRuns) {
        for (std::size_t offset = 0; offset <= 70; ++offset) {
            for (unsigned char kind : kByteKinds) {
                for (std::size_t after : {0u, 37u}) {
                    std::string text(run.open);
                    text.append(offset, run.fill);
                    text += static_cast<char>(kind);
                    text.append(after, run.fill);
                    text += run.close;
                    SCOPED_TRACE(std::string(run.name) + " run, offset " + std::to_string(offset) + ", byte " +
                                 std::to_string(kind));
                    expectSameAsReference(text, 2, 1);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Runs of every length up to a few blocks and some far longer, in flat,
// nested and pretty-printed documents, with a small and a large array.
TEST(JsmnAgainstReference, AgreesOnShortAndLongRunsNestedAndFlat) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {95u, 96u, 97u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 5000u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        const std::string chars(n, 'x'), digits(n, '5'), blanks(n, ' ');
        std::string indent = "\n";
        for (std::size_t i = 0; i < n; ++i) indent += "\t \r\n"[i % 4];
        const std::string escaped = chars.substr(0, n / 2) + "\\n\\u00e9\\\"" + chars.substr(n / 2);
        const std::string texts[] = {
            "[" + blanks + "\"" + chars + "\"" + blanks + "," + blanks + "1" + digits + blanks + ",\"" + escaped +
                "\"," + digits + "e5]",
            "{" + blanks + "\"k" + chars + "\"" + blanks + ":" + blanks + "[" + blanks + "-" + digits + blanks + ",{" +
                blanks + "\"" + escaped + "\":" + "t" + digits + blanks + "}" + blanks + "]" + blanks + "}",
            "{" + indent + "\"a\": [" + indent + "\"" + chars + "\"," + indent + "null," + indent + "{" + indent +
                "\"b\":" + indent + "0." + digits + indent + "}" + indent + "]" + indent + "}" + indent,
        };
        for (const std::string& text : texts) {
            SCOPED_TRACE("runs of " + std::to_string(n));
            for (uint32_t capacity : {3u, 64u}) {
                expectSameAsReference(text, capacity, n <= 70 ? 1 : 1 + n / 16);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(JsmnAgainstReference, AgreesOnTheFuzzCorpus) {
    const std::filesystem::path corpus = std::filesystem::path(VIRO_FUZZ_CORPUS_DIR) / "fuzz_json_tokenizer";
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(compareOnFuzzInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "") << entry.path();
        ++inputs;
    }
    EXPECT_GT(inputs, 0) << "no corpus at " << corpus;
}

// A caller may pass a length far beyond its buffer and end the text with a
// zero byte. Here the zero is the last readable byte before a page that
// cannot be read, and runs of every kind end at every offset before it: the
// block reads must stop short of that page, and every build must agree with
// the reference.
TEST(JsmnAgainstReference, StopsAtTheZeroByteBeforeAnUnreadablePage) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const base = static_cast<char*>(mapped);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);

    for (const viro::test::TokenizerBuild& build : viro::test::tokenizerBuilds()) {
        for (const BlockRun& run : kBlockRuns) {
            for (std::size_t n = 0; n <= 80; ++n) {
                std::string body(run.open);
                body.append(n, run.fill);
                char* const text = base + page - body.size() - 1;
                std::memcpy(text, body.data(), body.size());
                text[body.size()] = 0;
                SCOPED_TRACE(std::string(build.name) + ", " + run.name + " run of " + std::to_string(n));
                for (bool withTokens : {false, true}) {
                    JsonToken fast[4] = {}, slow[4] = {};
                    JsonParser fastParser, slowParser;
                    jsmn_init(&fastParser);
                    jsmn_init(&slowParser);
                    EXPECT_EQ(
                        build.parse(&fastParser, text, UINT64_MAX, withTokens ? fast : nullptr, 4),
                        viro::test::referenceJsmnParse(&slowParser, text, UINT64_MAX, withTokens ? slow : nullptr, 4));
                    EXPECT_EQ(std::memcmp(&fastParser, &slowParser, sizeof fastParser), 0);
                    EXPECT_EQ(std::memcmp(fast, slow, sizeof fast), 0);
                }
            }
        }
    }
    munmap(base, 2 * page);
}

}  // namespace
