// The record's life without a network: creation, header lists, and the
// receivers libcurl drives, fed directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <viro/http_request.h>

#include "core/http_internal.hpp"

namespace {

namespace http = viro::core::http;

// Hands the record to http_destroy_request, which also releases the lists and buffers the tests
// below build up in it.
struct RecordDeleter {
    void operator()(HttpRequest* request) const { http_destroy_request(request); }
};
using Record = std::unique_ptr<HttpRequest, RecordDeleter>;

// The URL only fills the mandatory argument. The tests call the receivers themselves and never
// perform the record, so nothing connects to it.
Record newRecord(const char* method = "GET") {
    return Record(_httpCreateRequest("http://127.0.0.1:1/", method, nullptr, 0, nullptr, 0, 0, 0));
}

// Allocates one byte more than needed so that malloc is never asked for zero bytes. That byte is
// not set, so the copy is not a C string and its length must travel with it.
char* heapCopy(const std::string& bytes) {
    auto* block = static_cast<char*>(std::malloc(bytes.size() + 1));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// Copies a header list into pairs in link order, so that order and content can be compared in one
// step. Every node needs a name and a value, as both become std::string.
std::vector<std::pair<std::string, std::string>> fields(const HttpHeaderField* node) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; node != nullptr; node = node->next) out.emplace_back(node->name, node->value);
    return out;
}

// Takes the line by value because the callback wants a writable buffer. The result is the number
// of bytes the callback claims to have handled.
std::size_t feedHeaderLine(HttpRequest* request, std::string line) {
    return http::writeHeaderCallback(line.data(), 1, line.size(), request);
}

// Allocation fails once this many more calls were made; negative: never.
int allocationsLeft = -1;
// Counts down one successful call at a time: with allocationsLeft at 1 the first call succeeds and
// lowers it to 0, and the second returns null. Like a real failed realloc, a refusal leaves the
// old block untouched.
void* failingRealloc(void* pointer, std::size_t size) {
    if (allocationsLeft == 0) return nullptr;
    if (allocationsLeft > 0) --allocationsLeft;
    return std::realloc(pointer, size);
}

// Routes the library's allocations through failingRealloc. The counter is negative at first, so a
// test can build its starting state undisturbed and then set allocationsLeft just before the call
// that is to fail.
class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override { http::setReallocForTesting(&failingRealloc); }
    // Both the hook and the counter are global; left as they are, they would make later tests fail
    // for lack of memory.
    void TearDown() override {
        http::setReallocForTesting(nullptr);
        allocationsLeft = -1;
    }
};

TEST(HttpCreateRequest, StartsWithCopiesAndDefaults) {
    const std::string url = "https://127.0.0.1:1/path";
    auto progress = [](HttpRequest*) {};
    Record record(_httpCreateRequest(url.c_str(), "PUT", heapCopy("abc"), 3, progress, 1, 2, 3));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->url, url.c_str());
    // Equal text at a different address shows that the record holds its own copy and the caller's
    // string may go away.
    EXPECT_NE(record->url, url.c_str());
    EXPECT_STREQ(record->method, "PUT");
    EXPECT_EQ(record->statusCode, -1);
    EXPECT_EQ(record->cancelled, 0);
    EXPECT_EQ(record->cookieFile, nullptr);
    EXPECT_EQ(record->bodySize, 3);
    // The length is given explicitly because the block from heapCopy has no terminating zero.
    EXPECT_EQ(std::string(record->body, 3), "abc");
    EXPECT_EQ(record->response, nullptr);
    EXPECT_EQ(record->responseSize, 0u);
    EXPECT_EQ(record->redirectUrl, nullptr);
    // The unary plus turns the captureless lambda into a plain function pointer, the type the
    // record stores.
    EXPECT_EQ(record->progressCallback, +progress);
    EXPECT_EQ(record->userData1, 1u);
    EXPECT_EQ(record->userData2, 2u);
    EXPECT_EQ(record->userData3, 3u);
    EXPECT_EQ(record->requestHeaders, nullptr);
    EXPECT_EQ(record->responseHeaders, nullptr);
}

// A refused creation must not take over the body, or the free below would release it twice. The
// same block is therefore offered three times and freed once.
TEST(HttpCreateRequest, RefusesMissingTextsAndNegativeBodyLengths) {
    char* body = heapCopy("abc");
    EXPECT_EQ(_httpCreateRequest(nullptr, "GET", body, 3, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(_httpCreateRequest("http://127.0.0.1:1/", nullptr, body, 3, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(_httpCreateRequest("http://127.0.0.1:1/", "POST", body, -1, nullptr, 0, 0, 0), nullptr);
    std::free(body);  // still ours after every refusal

    // Without a body the length has no meaning: 99 and -5 are both accepted and stored as 0. A
    // negative length is refused only when a body comes with it.
    Record noBody(_httpCreateRequest("http://127.0.0.1:1/", "POST", nullptr, 99, nullptr, 0, 0, 0));
    ASSERT_NE(noBody, nullptr);
    EXPECT_EQ(noBody->bodySize, 0);
    Record negativeWithoutBody(_httpCreateRequest("http://127.0.0.1:1/", "POST", nullptr, -5, nullptr, 0, 0, 0));
    ASSERT_NE(negativeWithoutBody, nullptr);
    EXPECT_EQ(negativeWithoutBody->bodySize, 0);
}

// The first field stays at the head and each later one is linked directly behind it. Adding A, B,
// C, D gives A, then A B, then A C B, then A D C B.
TEST(HttpAddHeaderField, KeepsTheFirstAtTheHeadAndTheRestNewestFirst) {
    Record record = newRecord();
    for (const char* name : {"A", "B", "C", "D"}) ASSERT_TRUE(_httpAddHeaderField(record.get(), name, "v"));
    std::vector<std::string> order;
    for (const auto& [name, value] : fields(record->requestHeaders)) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "D", "C", "B"}));
    // Request fields have no raw line. Only fields parsed from a response fill this member.
    EXPECT_EQ(record->requestHeaders->line, nullptr);
    EXPECT_FALSE(_httpAddHeaderField(record.get(), nullptr, "v"));
    EXPECT_FALSE(_httpAddHeaderField(record.get(), "n", nullptr));
    EXPECT_FALSE(_httpAddHeaderField(nullptr, "n", "v"));
    // The three refused calls must not have left a half-built node behind, so the count is still
    // 4.
    EXPECT_EQ(fields(record->requestHeaders).size(), 4u);
}

TEST_F(OutOfMemory, AddingAHeaderFieldLeavesTheListAsItWas) {
    Record record = newRecord();
    ASSERT_TRUE(_httpAddHeaderField(record.get(), "A", "1"));
    // From here on the very first allocation fails, so the new field must be given up before it is
    // linked into the list.
    allocationsLeft = 0;
    EXPECT_FALSE(_httpAddHeaderField(record.get(), "B", "2"));
    EXPECT_EQ(fields(record->requestHeaders), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
}

// trim works in place and returns the pointer it was given, also for null. Leading white space
// stays, and a text of nothing but white space becomes empty.
TEST(Trim, CutsTrailingWhiteSpaceOnly) {
    EXPECT_EQ(trim(nullptr), nullptr);
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"abc \t\r\n", "abc"},
        {"  lead", "  lead"},
        {" \t\r\n\v\f", ""},
        {"a b \xC3\xBC ", "a b \xC3\xBC"},  // bytes above 0x7F are not white space
    };
    for (const auto& c : cases) {
        // trim writes into its argument, so it gets a copy and not the string literal.
        std::string text = c.in;
        char* p = text.data();
        EXPECT_EQ(trim(p), p);
        EXPECT_STREQ(p, c.out) << '"' << c.in << '"';
    }
}

TEST(WriteHeaderCallback, SplitsAndTrimsEachLine) {
    struct Case {
        std::string line;
        bool kept;
        std::string name, value;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", true, "HTTP/1.1 200 OK", ""},
        {"Content-Type: text/html\r\n", true, "Content-Type", " text/html"},
        {"a:b", true, "a", "b"},
        {"Name :value  \r\n", true, "Name ", "value"},
        {"X-Empty:   \r\n", true, "X-Empty", ""},
        {"Url: http://h:1/p\r\n", true, "Url", " http://h:1/p"},
        {"ab\r\n", false, "", ""},
        {"  \r\n", false, "", ""},
        {"\r\n", false, "", ""},
        {"", false, "", ""},
        {std::string("abc\0: hidden\r\n", 14), true, "abc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Record record = newRecord();
        // Dropped lines report their full size as well, because libcurl takes any other count as a
        // reason to abort the transfer.
        EXPECT_EQ(feedHeaderLine(record.get(), c.line), c.line.size());
        const auto got = fields(record->responseHeaders);
        if (!c.kept) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, c.name);
        EXPECT_EQ(got[0].second, c.value);
        // The name is not a block of its own: it points at the start of the line buffer, so the
        // two must not be freed separately.
        EXPECT_EQ(record->responseHeaders->name, record->responseHeaders->line);
    }
}

// Response lines are linked like request fields: the status line stays at the head and later lines
// go in right behind it. The empty line that ends the header block adds no node.
TEST(WriteHeaderCallback, ListsTheFirstLineThenTheOthersNewestFirst) {
    Record record = newRecord();
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n", "X-A: 1\r\n", "\r\n"})
        feedHeaderLine(record.get(), line);
    EXPECT_EQ(fields(record->responseHeaders),
              (std::vector<std::pair<std::string, std::string>>{
                  {"HTTP/1.1 200 OK", ""}, {"X-A", " 1"}, {"Content-Type", " text/html"}}));
}

TEST_F(OutOfMemory, AHeaderLineThatCannotBeStoredAbortsAndKeepsTheList) {
    for (int left : {0, 1}) {  // the node, then the line copy
        Record record = newRecord();
        feedHeaderLine(record.get(), "HTTP/1.1 200 OK\r\n");
        // Set only after the status line is stored, so that the failure hits the second line
        // alone. With 0 the node fails; with 1 the node succeeds and the copy of the line fails,
        // so the node has to be released again.
        allocationsLeft = left;
        // Returning 0 for a line of 8 bytes is what makes libcurl stop the transfer.
        EXPECT_EQ(feedHeaderLine(record.get(), "X-A: 1\r\n"), 0u);
        allocationsLeft = -1;
        EXPECT_EQ(fields(record->responseHeaders).size(), 1u);
    }
}

// A chunk is size times count bytes long, so 1 x 4 and 2 x 1 add up to 6. The zero behind them is
// not counted in responseSize but must be there at index 6. Storing a chunk also clears dataFlag,
// whatever value it had.
TEST(OnWriteCallback, AppendsBehindWhatWasCollectedWithATrailingZero) {
    Record record = newRecord();
    record->dataFlag = 1;
    // The zero inside the first chunk shows that lengths come from the arguments and not from a
    // search for the end of a string.
    std::string first("ab\0c", 4), second = "de";
    EXPECT_EQ(onWriteCallback(first.data(), 1, first.size(), record.get()), 4u);
    EXPECT_EQ(record->dataFlag, 0);
    record->dataFlag = 7;
    EXPECT_EQ(onWriteCallback(second.data(), 2, 1, record.get()), 2u);
    EXPECT_EQ(record->dataFlag, 0);
    ASSERT_EQ(record->responseSize, 6u);
    EXPECT_EQ(std::string(record->response, 7), std::string("ab\0cde\0", 7));
}

// A failed chunk changes nothing: size, terminator and dataFlag all stay as they were, so the
// record remains readable after the abort.
TEST_F(OutOfMemory, ABodyChunkThatCannotBeStoredKeepsWhatCameBefore) {
    Record record = newRecord();
    std::string chunk = "abc";
    ASSERT_EQ(onWriteCallback(chunk.data(), 1, 3, record.get()), 3u);
    allocationsLeft = 0;
    record->dataFlag = 1;
    EXPECT_EQ(onWriteCallback(chunk.data(), 1, 3, record.get()), 0u);
    EXPECT_EQ(record->responseSize, 3u);
    EXPECT_STREQ(record->response, "abc");
    EXPECT_EQ(record->dataFlag, 1);
}

// Two different overflows: the maximum times 2 would wrap in the product, while 1 times the
// maximum fits but leaves no room for the terminating zero. Both must be refused before any byte
// is copied, since the source holds only one.
TEST(OnWriteCallback, RefusesSizesThatOverflow) {
    Record record = newRecord();
    char byte = 'x';
    EXPECT_EQ(onWriteCallback(&byte, std::numeric_limits<std::size_t>::max(), 2, record.get()), 0u);
    EXPECT_EQ(onWriteCallback(&byte, 1, std::numeric_limits<std::size_t>::max(), record.get()), 0u);
    EXPECT_EQ(record->response, nullptr);
}

// The buffer holds 2 x 2 = 4 bytes, so ten bytes need at least three calls. The loop is limited to
// ten rounds so that a callback that never reports the end cannot hang the test.
TEST(ReadMemoryCallback, HandsOutExactlyTheBodyInPieces) {
    const std::string body = "0123456789";
    http::UploadSource source{body.data(), static_cast<std::int64_t>(body.size())};
    std::string sent;
    char buffer[4];
    for (int i = 0; i < 10; ++i) {
        const std::size_t n = http::ReadMemoryCallback(buffer, 2, 2, &source);
        if (n == 0) break;
        EXPECT_LE(n, 4u);
        sent.append(buffer, n);
    }
    EXPECT_EQ(sent, body);
    EXPECT_EQ(source.remaining, 0);
    // A used-up source must go on answering 0, which libcurl reads as the end of the upload.
    EXPECT_EQ(http::ReadMemoryCallback(buffer, 1, 4, &source), 0u);
}

struct ProgressSeen {
    int calls = 0;
};

// The four numbers arrive as download total, download now, upload total and upload now. A return
// of 0 lets the transfer go on and anything else stops it. The callback still runs for the report
// that stops it, hence two calls.
TEST(Progress, StoresCountersCallsBackAndStopsOnceCancelled) {
    ProgressSeen seen;
    auto progress = [](HttpRequest* request) {
        ++reinterpret_cast<ProgressSeen*>(static_cast<std::uintptr_t>(request->userData1))->calls;
    };
    Record record(_httpCreateRequest("http://127.0.0.1:1/", "GET", nullptr, 0, progress,
                                     reinterpret_cast<std::uintptr_t>(&seen), 0, 0));
    EXPECT_EQ(http::xferinfo(record.get(), 100, 40, 10, 5), 0);
    EXPECT_EQ(record->downloadTotal, 100);
    EXPECT_EQ(record->downloadNow, 40);
    EXPECT_EQ(record->uploadTotal, 10);
    EXPECT_EQ(record->uploadNow, 5);
    http_cancel_request(record.get());
    EXPECT_NE(http::xferinfo(record.get(), 100, 41, 10, 5), 0);
    EXPECT_EQ(seen.calls, 2);
}

// The fraction is dropped, so 2.9 becomes 2 and -2.9 becomes -2. NaN, infinity and values beyond
// 64 bits are stored as 0, because converting them directly is undefined behaviour in C++.
TEST(Progress, DoublePrecisionFormTruncatesTowardZero) {
    Record record = newRecord();
    struct Case {
        double in;
        std::int64_t out;
    };
    const Case cases[] = {{2.9, 2},   {-2.9, -2}, {0.0, 0},  {1e15 + 0.5, 1000000000000000},
                          {NAN, 0},   {INFINITY, 0}, {1e30, 0}, {-1e30, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(networkTransferProgress(record.get(), c.in, 1.0, 2.0, 3.0), 0);
        EXPECT_EQ(record->downloadTotal, c.out) << c.in;
        EXPECT_EQ(record->downloadNow, 1);
        EXPECT_EQ(record->uploadTotal, 2);
        EXPECT_EQ(record->uploadNow, 3);
    }
}

// Growing may move the block, so the old pointer is replaced by the returned one. The result
// belongs to the malloc family and is released with free.
TEST(CustomRealloc, AllocatesFreshOrGrowsKeepingTheBytes) {
    auto* block = static_cast<char*>(customRealloc(nullptr, 3));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abc", 3);
    block = static_cast<char*>(customRealloc(block, 1000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 3), "abc");
    std::free(block);
}

// NULL promises that the old block is still there; a zero size must not
// free it behind the caller's back.
TEST(CustomRealloc, ZeroSizeNeverFreesTheBlock) {
    auto* block = static_cast<char*>(customRealloc(nullptr, 8));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "kept", 5);
    void* resized = customRealloc(block, 0);
    ASSERT_NE(resized, nullptr);
    // Only the returned pointer is freed: the resize may have moved the block, and if it did not,
    // both names mean the same one.
    std::free(resized);
    void* fresh = customRealloc(nullptr, 0);
    EXPECT_NE(fresh, nullptr);
    std::free(fresh);
}

}  // namespace

namespace {

// Checks the order of the members and a few sizes, not absolute offsets. Code that relies on this
// layout breaks when a member is moved, so a reordering has to fail here.
TEST(HttpRequestLayout, FieldsKeepTheirPublishedOrder) {
    const std::size_t offsets[] = {
        offsetof(HttpRequest, url),           offsetof(HttpRequest, method),
        offsetof(HttpRequest, statusCode),    offsetof(HttpRequest, cookieFile),
        offsetof(HttpRequest, cancelled),     offsetof(HttpRequest, responseSize),
        offsetof(HttpRequest, uploadTotal),   offsetof(HttpRequest, uploadNow),
        offsetof(HttpRequest, downloadTotal), offsetof(HttpRequest, downloadNow),
        offsetof(HttpRequest, body),          offsetof(HttpRequest, response),
        offsetof(HttpRequest, redirectUrl),   offsetof(HttpRequest, bodySize),
        offsetof(HttpRequest, progressCallback), offsetof(HttpRequest, userData1),
        offsetof(HttpRequest, userData2),     offsetof(HttpRequest, requestHeaders),
        offsetof(HttpRequest, responseHeaders), offsetof(HttpRequest, userData3),
        offsetof(HttpRequest, dataFlag),
    };
    // Compares each offset with the one before it; the printed index is that of the later member
    // of the pair.
    for (std::size_t i = 1; i < std::size(offsets); ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
    EXPECT_LT(offsetof(HttpHeaderField, name), offsetof(HttpHeaderField, value));
    EXPECT_LT(offsetof(HttpHeaderField, value), offsetof(HttpHeaderField, line));
    EXPECT_LT(offsetof(HttpHeaderField, line), offsetof(HttpHeaderField, next));
    // Sizes are checked at compile time, so changing the width of one of these members stops the
    // build, not just this test.
    static_assert(sizeof(HttpRequest::cancelled) == 4 && sizeof(HttpRequest::dataFlag) == 1);
    static_assert(sizeof(HttpRequest::userData1) == 8 && sizeof(HttpRequest::bodySize) == 8);
}

}  // namespace
