// Requests performed against real servers on 127.0.0.1, each case over plain
// HTTP and over HTTPS with a certificate from the test CA.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <viro/http_request.h>
#include <viro/settings.hpp>

#include "core/http_internal.hpp"
#include "support/https_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_ca.hpp"

namespace {

using viro::Setting;
using viro::test::RawHttpServer;
using viro::test::RawReply;
using viro::test::RawRequest;
using viro::test::rawReply;
using Transport = RawHttpServer::Transport;
namespace settings = viro::settings;

// Ties each record to its scope. The cookie file tests depend on the caller's string outliving the
// perform, not on this deleter, as the record only borrows that pointer.
struct RecordDeleter {
    void operator()(HttpRequest* request) const { http_destroy_request(request); }
};
using Record = std::unique_ptr<HttpRequest, RecordDeleter>;

// The extra byte keeps the block non-null in practice for an empty body, which lets a test tell an
// empty body from none at all. It is left unset, so the length has to be passed along.
char* heapCopy(const std::string& bytes) {
    auto* block = static_cast<char*>(std::malloc(bytes.size() + 1));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// A null body gives the record no block, while an empty string gives it a block of length 0. The
// user data goes into userData1; the other two stay 0.
Record newRecord(const std::string& url, const char* method, const std::string* body = nullptr,
                 HttpProgressCallback progress = nullptr, std::uint64_t userData = 0) {
    char* block = body ? heapCopy(*body) : nullptr;
    const auto length = body ? static_cast<std::int32_t>(body->size()) : 0;
    Record record(_httpCreateRequest(url.c_str(), method, block, length, progress, userData, 0, 0));
    // Creation takes over the block only when it succeeds; after a refusal it is still ours to
    // free.
    if (!record) std::free(block);
    return record;
}

// Uses responseSize and not the terminator, so zero bytes inside a body survive. A missing
// response and an empty one look the same here; tests that care look at the pointer.
std::string response(const HttpRequest& record) {
    return record.response ? std::string(record.response, record.responseSize) : std::string();
}

// Flattens a header list in link order. The order is part of what the tests check, so nothing is
// sorted.
std::vector<std::pair<std::string, std::string>> fields(const HttpHeaderField* node) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; node != nullptr; node = node->next) out.emplace_back(node->name, node->value);
    return out;
}

// Takes a result word apart so that a failed comparison can be read: the top 8 bits are the code,
// the next 8 the library and the low 16 the detail. 0x01020003 prints as library 2, code 1, detail
// 3.
std::string describe(Result word) {
    std::ostringstream out;
    out << "library " << ((word >> 16) & 0xFF) << ", code " << (word >> 24) << ", detail " << (word & 0xFFFF);
    return out.str();
}

// Compares the descriptions, not the raw words, so that a mismatch names the part that differs.
#define EXPECT_RESULT(actual, expected) EXPECT_EQ(describe(actual), describe(expected))

const Result kSuccess = result_createSuccess(2);
// The word expected when libcurl itself fails; its error number is passed on as the detail.
Result transferFailed(int curlError) { return result_create(33, 7, curlError); }

// Every case runs once per transport. Settings and the allocation hook are global to the process,
// so TearDown resets all that any case may have changed, even when an assertion ended the case
// early.
class HttpRequestTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        ASSERT_TRUE(http_init());
        settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
    }
    void TearDown() override {
        settings::reset(Setting::CaBundle);
        settings::reset(Setting::TotalTimeoutMs);
        settings::reset(Setting::ConnectTimeoutMs);
        viro::core::http::setReallocForTesting(nullptr);
    }

    // A server whose every request gets this reply.
    std::unique_ptr<RawHttpServer> serve(RawReply reply) {
        // The reply is copied into the handler, because the server goes on using it after this
        // function has returned.
        return std::make_unique<RawHttpServer>(GetParam(), [reply](const RawRequest&) { return reply; });
    }
};

// The generator names the instances, so a failing case shows in its name whether it ran over plain
// HTTP or TLS.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpRequestTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) { return info.param == Transport::Tls ? "Https" : "Http"; });

// An HTTP error is not in itself a failed perform: 404 and 500 count as success, while 401 and 403
// have words of their own. 301 and 302 report a redirection and store its target, but 304 does
// not, even with a Location field. The body is collected whatever the status.
TEST_P(HttpRequestTest, StatusDecidesTheWordAndTheBodyIsAlwaysCollected) {
    struct Case {
        int status;
        std::vector<std::string> headers;
        std::string body;
        Result expected;
        std::string redirectPath;  // "" = no target
    };
    const Case cases[] = {
        {200, {}, "abc", kSuccess, ""},
        {200, {}, "", kSuccess, ""},
        {302, {"Location: /next?x=1"}, "moved", result_create(68, 14, 0), "/next?x=1"},
        {301, {"Location: /elsewhere"}, "", result_create(68, 14, 0), "/elsewhere"},
        {304, {"Location: /ignored"}, "", kSuccess, ""},
        {401, {}, "who are you", result_create(68, 13, 13), ""},
        {403, {}, "not you", result_create(68, 12, 12), ""},
        {404, {}, "nothing here", kSuccess, ""},
        {500, {}, "broken", kSuccess, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case gets its own server, so the request count below belongs to that case alone.
        auto server = serve(rawReply(c.status, c.body, c.headers));
        Record record = newRecord(server->url("/start"), "GET");
        EXPECT_RESULT(_httpPerformRequest(record.get()), c.expected);
        EXPECT_EQ(record->statusCode, c.status);
        EXPECT_EQ(record->responseSize, c.body.size());
        EXPECT_EQ(response(*record), c.body);
        if (record->response) {
            EXPECT_EQ(record->response[record->responseSize], '\0');
        }
        // An empty body never reaches the write callback, so the response stays null and is not an
        // allocated empty string. Callers have to check the pointer before reading it.
        if (c.body.empty()) {
            EXPECT_EQ(record->response, nullptr);
        }
        if (c.redirectPath.empty()) {
            EXPECT_EQ(record->redirectUrl, nullptr);
        } else {
            ASSERT_NE(record->redirectUrl, nullptr);
            // The server sends a relative Location, but the record holds the absolute form:
            // "/next?x=1" comes back with scheme, host and port in front.
            EXPECT_EQ(std::string(record->redirectUrl), server->url(c.redirectPath));
            // A client that followed the redirection would have sent a second request to the same
            // server.
            ASSERT_EQ(server->requests().size(), 1u) << "redirections are not followed";
        }
    }
}

// The connection is refused before TLS could begin, so both transports end with the same error.
TEST_P(HttpRequestTest, RefusedConnectionIsATransferFailureWithoutStatus) {
    const std::string scheme = GetParam() == Transport::Tls ? "https" : "http";
    Record record = newRecord(scheme + "://127.0.0.1:" + std::to_string(viro::test::refusedPort()) + "/", "GET");
    const Result result = _httpPerformRequest(record.get());
    EXPECT_RESULT(result, transferFailed(CURLE_COULDNT_CONNECT));
    // A new record starts at -1; 0 means that it was performed but no response came.
    EXPECT_EQ(record->statusCode, 0);
    EXPECT_STREQ(result_getLibraryName(result), "LibCURL HTTP Library");
    EXPECT_STREQ(result_getString(result),
                 "Die Verbindung zum Server ist fehlgeschlagen. Bitte \xC3\xBC"
                 "berpr\xC3\xBC"
                 "fen Sie Ihre Internetverbindung.");
}

// Fields are sent in list order, which is not the order they were added in: the first stays at the
// head and later ones go in right behind it, so A, B, C is sent as A, C, B.
TEST_P(HttpRequestTest, SendsHeaderFieldsInListOrder) {
    auto server = serve(rawReply(200, ""));
    Record record = newRecord(server->url(), "GET");
    for (const auto& [name, value] : {std::pair{"X-A", "1"}, {"X-B", "2"}, {"X-C", "three, with spaces"}})
        ASSERT_TRUE(_httpAddHeaderField(record.get(), name, value));
    EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
    ASSERT_EQ(server->requests().size(), 1u);
    std::vector<std::string> ours;
    // libcurl adds fields of its own, such as Host, so only lines starting with "X-" are compared.
    for (const auto& line : server->requests()[0].headerLines())
        if (line.rfind("X-", 0) == 0) ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{"X-A: 1", "X-C: three, with spaces", "X-B: 2"}));
}

// A line break in a name or value would start another header line on the wire. Adding such a field
// succeeds; it is the perform that refuses it, and it refuses the whole request, so the harmless
// X-Fine is not sent either.
TEST_P(HttpRequestTest, RefusesHeaderFieldsWithLineBreaksAndSendsNothing) {
    auto server = serve(rawReply(200, ""));
    for (const auto& [name, value] : {std::pair{"X-A", "1\r\nX-Injected: 1"}, {"X-A\nX-B", "1"}}) {
        Record record = newRecord(server->url(), "GET");
        ASSERT_TRUE(_httpAddHeaderField(record.get(), "X-Fine", "1"));
        ASSERT_TRUE(_httpAddHeaderField(record.get(), name, value));
        EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    EXPECT_TRUE(server->requests().empty());
}

// The list is checked as a real transfer fills it. Trailing spaces and tabs are gone, but the
// space after the colon and the one before it in "X-Spaced " are kept, so code looking up a field
// has to allow for both.
TEST_P(HttpRequestTest, ListsResponseHeaderLinesFirstThenNewestAndTrimmed) {
    RawReply reply{
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html  \r\n"
        "X-A: 1\r\n"
        "X-Spaced :  v \t\r\n"
        "Content-Length: 2\r\n"
        "Connection: close\r\n"
        "\r\n"
        "hi"};
    auto server = serve(reply);
    Record record = newRecord(server->url(), "GET");
    EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
    EXPECT_EQ(fields(record->responseHeaders), (std::vector<std::pair<std::string, std::string>>{
                                                   {"HTTP/1.1 200 OK", ""},
                                                   {"Connection", " close"},
                                                   {"Content-Length", " 2"},
                                                   {"X-Spaced ", "  v"},
                                                   {"X-A", " 1"},
                                                   {"Content-Type", " text/html"},
                                               }));
}

// Covers a short body, an empty one and one of 200000 bytes, which is too large for a single read
// and has to be handed out in pieces.
TEST_P(HttpRequestTest, PutSendsExactlyTheBodyAndDeclaresItsSize) {
    std::string large(200000, '\0');
    // The factor 7 is odd, so the pattern runs through all 256 byte values, zero included, before
    // it repeats. A body cut at a zero byte would be noticed.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    for (const std::string& body : {std::string("0123456789"), std::string(), large}) {
        SCOPED_TRACE(body.size());
        auto server = serve(rawReply(201, ""));
        Record record = newRecord(server->url("/upload"), "PUT", &body);
        EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
        EXPECT_EQ(record->statusCode, 201);
        ASSERT_EQ(server->requests().size(), 1u);
        const RawRequest seen = server->requests()[0];
        EXPECT_EQ(seen.requestLine(), "PUT /upload HTTP/1.1");
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
        // The size is known in advance, so the body must be announced by Content-Length and not
        // sent in chunked form.
        EXPECT_EQ(seen.header("Transfer-Encoding"), "");
        // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not 200000 binary
        // characters.
        EXPECT_TRUE(seen.body == body) << "the server received " << seen.body.size() << " bytes";
        // The upload counter must end at the full body size, 0 for the empty body.
        EXPECT_EQ(record->uploadNow, static_cast<std::int64_t>(body.size()));
    }
}

// The explicit length 6 keeps the zero bytes in the string; treated as a C string, the body would
// end after "a". A null body must still be sent as a complete POST with Content-Length 0, not as
// one without a length.
TEST_P(HttpRequestTest, PostSendsBodiesWithZeroBytesWholeAndAMissingBodyAsEmpty) {
    const std::string withZeros("a\0b\0\0c", 6);
    for (const std::string* body : {&withZeros, static_cast<const std::string*>(nullptr)}) {
        auto server = serve(rawReply(200, "ok"));
        Record record = newRecord(server->url("/form"), "POST", body);
        EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
        ASSERT_EQ(server->requests().size(), 1u);
        const RawRequest seen = server->requests()[0];
        EXPECT_EQ(seen.method(), "POST");
        const std::string expected = body ? *body : std::string();
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(expected.size()));
        EXPECT_TRUE(seen.body == expected);
    }
}

// The method text is compared exactly, including upper and lower case, so "post" and "Put" do not
// count as POST and PUT. All other methods go out as GET, and the body given with them is not
// sent. Even "HEAD" gets its content back.
TEST_P(HttpRequestTest, MethodsOtherThanExactPostAndPutArePerformedAsGet) {
    const std::string body = "ignored";
    for (const char* method : {"GET", "get", "DELETE", "post", "Put", "HEAD"}) {
        SCOPED_TRACE(method);
        auto server = serve(rawReply(200, "content"));
        Record record = newRecord(server->url("/thing"), method, &body);
        EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
        EXPECT_EQ(response(*record), "content");
        ASSERT_EQ(server->requests().size(), 1u);
        EXPECT_EQ(server->requests()[0].requestLine(), "GET /thing HTTP/1.1");
        EXPECT_EQ(server->requests()[0].body, "");
    }
}

TEST_P(HttpRequestTest, ReadsTheCookieFileBeforeAndWritesItAfter) {
    const auto directory = viro::test::TestCa::shared().directory();
    // The process id in the name keeps test processes that run side by side from sharing a jar.
    const std::string cookieFile = (directory / ("cookies-" + std::to_string(::getpid()) + ".txt")).string();
    {
        std::ofstream out(cookieFile);
        // One line of the Netscape cookie format, separated by tabs: host, subdomain flag, path,
        // secure flag, expiry, name, value. The secure flag is FALSE so that the cookie is also
        // sent over plain HTTP.
        out << "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tknown\told\n";
    }
    auto server = serve(rawReply(200, "", {"Set-Cookie: fresh=new; Path=/; Max-Age=3600"}));
    Record record = newRecord(server->url(), "GET");
    // The record keeps the caller's pointer, so the string has to stay alive and unchanged until
    // the perform is over.
    record->cookieFile = cookieFile.c_str();
    EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].header("Cookie"), "known=old");

    std::ifstream in(cookieFile);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading tab ties the match to the start of the name column. Both cookies must be there:
    // the new one is added and the one read before is not lost.
    EXPECT_NE(written.find("\tfresh\tnew"), std::string::npos) << written;
    EXPECT_NE(written.find("\tknown\told"), std::string::npos) << written;
    std::filesystem::remove(cookieFile);
}

// Session cookies are secrets: whatever the umask, and whether the file was
// there before or not, other local users must not be able to read the jar.
TEST_P(HttpRequestTest, WritesTheCookieFileForTheOwnerOnly) {
    const auto directory = viro::test::TestCa::shared().directory();
    auto server = serve(rawReply(200, "", {"Set-Cookie: session=secret; Path=/; Max-Age=3600"}));
    // With this mask a file created in the usual way ends up as 0644, so a mode of 0600 can only
    // come from the code that writes the jar. The mask applies to the whole process and is put
    // back at the end.
    const mode_t previousMask = ::umask(022);
    for (bool existedBefore : {false, true}) {
        SCOPED_TRACE(existedBefore ? "file there before, readable by all" : "no file before");
        const std::string cookieFile =
            (directory / ("jar-" + std::to_string(::getpid()) + (existedBefore ? "-old" : "-new"))).string();
        // A file that already exists keeps its mode when it is merely overwritten, so this round
        // starts from 0644, set explicitly to be independent of the mask.
        if (existedBefore) {
            std::ofstream(cookieFile) << "";
            std::filesystem::permissions(cookieFile, std::filesystem::perms(0644));
        }
        Record record = newRecord(server->url(), "GET");
        record->cookieFile = cookieFile.c_str();
        EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
        struct stat written {};
        ASSERT_EQ(::stat(cookieFile.c_str(), &written), 0);
        // The mask 07777 removes the file type bits and leaves the permissions along with the
        // set-id and sticky bits.
        EXPECT_EQ(written.st_mode & 07777, 0600u);
        std::ifstream in(cookieFile);
        const std::string jar((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Shows that the jar was really written; an untouched or empty file could otherwise pass
        // on its mode alone.
        EXPECT_NE(jar.find("\tsession\t"), std::string::npos);
        std::filesystem::remove(cookieFile);
    }
    ::umask(previousMask);
}

// Transfer handles are lent out again after use. Whatever one request set —
// body, method, header fields, a cookie jar and the cookies read from it, a
// stall limit — must not reach the next request made on the same thread.
TEST_P(HttpRequestTest, NothingOfARequestReachesTheNextOne) {
    const auto directory = viro::test::TestCa::shared().directory();
    const std::string cookieFile = (directory / ("lent-" + std::to_string(::getpid()) + ".txt")).string();
    {
        std::ofstream out(cookieFile);
        out << "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tknown\told\n";
    }
    auto server = serve(rawReply(200, "first", {"Set-Cookie: fresh=new; Path=/; Max-Age=3600"}));
    const std::string body = "grant=one";
    // The first request sets everything that could leak: a POST body, a header field, a stall
    // limit and a cookie file. The later ones run on the same thread, where its handle can be lent
    // out again.
    Record first = newRecord(server->url("/first"), "POST", &body);
    ASSERT_TRUE(_httpAddHeaderField(first.get(), "X-Only-First", "1"));
    ASSERT_TRUE(http_set_stall_limit(first.get(), 1));
    first->cookieFile = cookieFile.c_str();
    EXPECT_RESULT(_httpPerformRequest(first.get()), kSuccess);

    // GET shows that the POST method and body are gone; PUT without a body shows that no old
    // upload data is sent in its place.
    for (const char* method : {"GET", "PUT"}) {
        SCOPED_TRACE(method);
        Record next = newRecord(server->url("/next"), method);
        EXPECT_RESULT(_httpPerformRequest(next.get()), kSuccess);
    }
    // The requests are in order of arrival: index 0 is the POST, 1 the GET and 2 the PUT.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    // Proves that the first request did use the jar; without this, the empty Cookie fields below
    // would show nothing.
    EXPECT_EQ(requests[0].header("Cookie"), "known=old");
    EXPECT_EQ(requests[1].requestLine(), "GET /next HTTP/1.1");
    EXPECT_EQ(requests[2].requestLine(), "PUT /next HTTP/1.1");
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, "");
        // Neither "known" from the file nor "fresh" from the first answer may appear, since these
        // records name no cookie file.
        EXPECT_EQ(requests[i].header("Cookie"), "");
        EXPECT_EQ(requests[i].header("X-Only-First"), "");
    }
    std::filesystem::remove(cookieFile);
}

// A record whose header fields are refused gets no response: the status of
// an earlier perform must not survive.
TEST_P(HttpRequestTest, ARefusedPerformLeavesNoEarlierStatusBehind) {
    auto server = serve(rawReply(200, "ok"));
    Record record = newRecord(server->url(), "GET");
    EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
    EXPECT_EQ(record->statusCode, 200);
    // The same record is performed again with a field that is refused before anything is sent, so
    // the 200 stored above has to be replaced by 0.
    ASSERT_TRUE(_httpAddHeaderField(record.get(), "X-A", "1\r\nX-Injected: 1"));
    EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(CURLE_BAD_FUNCTION_ARGUMENT));
    EXPECT_EQ(record->statusCode, 0);
}

// Long polls and slow downloads are the caller's to end: a server that
// pauses for longer than the library's time-out settings is waited for,
// unless the caller set a stall limit on that request.
TEST_P(HttpRequestTest, WaitsForSlowServersUnlessTheRequestHasAStallLimit) {
    // The total time-out of 1000 ms is shorter than the pause of 2500 ms in the reply, so the
    // first request would fail if that setting limited a running transfer.
    settings::set(Setting::TotalTimeoutMs, "1000");
    RawReply reply = rawReply(200, "");
    // Content-Length promises 10 bytes but only five are in the fixed part. The other five trickle
    // in later as "x", which gives "12345xxxxx".
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345";
    reply.trickleBytes = 5;
    reply.trickleStep = 5;
    reply.trickleInterval = std::chrono::milliseconds(2500);
    auto server = serve(reply);

    Record patient = newRecord(server->url(), "GET");
    EXPECT_RESULT(_httpPerformRequest(patient.get()), kSuccess);
    EXPECT_EQ(response(*patient), "12345xxxxx");

    // libcurl averages the speed over a few seconds, so the stall is shown
    // with a server that keeps quiet from the start.
    RawHttpServer quiet(GetParam(), [](const RawRequest&) {
        // Long enough for the stall limit to strike before the first byte of the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return rawReply(200, "late");
    });
    Record limited = newRecord(quiet.url(), "GET");
    ASSERT_TRUE(http_set_stall_limit(limited.get(), 1));
    EXPECT_RESULT(_httpPerformRequest(limited.get()), transferFailed(CURLE_OPERATION_TIMEDOUT));
    // The limit struck before any header arrived, so there is no status either.
    EXPECT_EQ(limited->statusCode, 0);

    // A negative limit and a null record are refused; 0 is a valid value and is accepted.
    EXPECT_FALSE(http_set_stall_limit(limited.get(), -1));
    EXPECT_FALSE(http_set_stall_limit(nullptr, 1));
    EXPECT_TRUE(http_set_stall_limit(limited.get(), 0));
}

// Starts at -1 so that a callback that never ran can be told from one that reported 0 bytes.
struct ProgressLog {
    int calls = 0;
    std::int64_t lastDownloadNow = -1;
};

// Called by libcurl on the performing thread during the perform, so the log needs no locking.
// userData1 holds its address, and the log must live as long as the record is performed.
void recordProgress(HttpRequest* request) {
    auto* log = reinterpret_cast<ProgressLog*>(static_cast<std::uintptr_t>(request->userData1));
    ++log->calls;
    log->lastDownloadNow = request->downloadNow;
}

// The total comes from the Content-Length of the reply. The last report must already show all
// 50000 bytes, so a caller that only listens to the callback sees the end of the download.
TEST_P(HttpRequestTest, ReportsProgressThroughCountersAndCallback) {
    const std::string body(50000, 'p');
    auto server = serve(rawReply(200, body));
    ProgressLog log;
    Record record = newRecord(server->url(), "GET", nullptr, &recordProgress, reinterpret_cast<std::uintptr_t>(&log));
    EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
    EXPECT_GE(log.calls, 1);
    EXPECT_EQ(record->downloadNow, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(record->downloadTotal, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(log.lastDownloadNow, record->downloadNow);
    EXPECT_EQ(record->responseSize, body.size());
}

TEST_P(HttpRequestTest, PerformingAgainAppendsAndDescribesTheLatestResponse) {
    // Counts the answers so that the first perform gets a redirection and the second a plain 200.
    // Declared before the server because the handler holds a reference to it.
    int served = 0;
    RawHttpServer server(GetParam(), [&served](const RawRequest&) {
        return ++served == 1 ? rawReply(302, "one", {"Location: /next"}) : rawReply(200, "two");
    });
    Record record = newRecord(server.url(), "GET");
    EXPECT_RESULT(_httpPerformRequest(record.get()), result_create(68, 14, 0));
    ASSERT_NE(record->redirectUrl, nullptr);
    EXPECT_EQ(record->statusCode, 302);
    EXPECT_RESULT(_httpPerformRequest(record.get()), kSuccess);
    EXPECT_EQ(record->statusCode, 200);
    // The status and the redirect target describe the latest response only, so the target from the
    // first perform is removed.
    EXPECT_EQ(record->redirectUrl, nullptr);
    // The body is not reset between performs: "one" and "two" add up to 6 bytes, with the
    // terminating zero at index 6. A caller who wants only the new body needs a new record.
    EXPECT_EQ(response(*record), "onetwo");
    EXPECT_EQ(record->response[6], '\0');
    std::vector<std::string> statusLines;
    // Header lines pile up in the same list, so there are two status lines. The newer one is
    // linked behind the head and therefore comes second.
    for (const auto& [name, value] : fields(record->responseHeaders))
        if (name.rfind("HTTP/", 0) == 0) statusLines.push_back(name);
    // The first response's status line stays at the head.
    EXPECT_EQ(statusLines, (std::vector<std::string>{"HTTP/1.1 302 Test", "HTTP/1.1 200 Test"}));
}

// Fails by size and not by count, so small blocks for header lines still succeed and only the
// growing body hits the limit.
void* failBeyond1500(void* pointer, std::size_t size) { return size > 1500 ? nullptr : std::realloc(pointer, size); }

TEST_P(HttpRequestTest, MemoryRunningOutMidBodyAbortsAndKeepsWhatCameBefore) {
    RawReply reply = rawReply(200, "");
    const std::string first(1000, 'a');
    // The first 1000 bytes need 1001 with their terminator and fit below the limit of 1500. The
    // 4000 that follow do not, so the failure comes in the middle of the body.
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + first;
    reply.trickleBytes = 4000;
    auto server = serve(reply);
    Record record = newRecord(server->url(), "GET");
    // Installed after the record was created and removed right after the perform, so that only the
    // transfer itself runs short of memory.
    viro::core::http::setReallocForTesting(&failBeyond1500);
    // libcurl reports a write error when the write callback returns fewer bytes than it was given.
    EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(CURLE_WRITE_ERROR));
    viro::core::http::setReallocForTesting(nullptr);
    EXPECT_EQ(record->statusCode, 200);
    EXPECT_EQ(response(*record), first);
    EXPECT_EQ(record->response[1000], '\0');
}

TEST_P(HttpRequestTest, ServerThatNeverAnswersIsGivenUpAfterTheTimeOuts) {
    settings::set(Setting::ConnectTimeoutMs, "1000");
    settings::set(Setting::TotalTimeoutMs, "1000");
    viro::test::SilentServer silent;
    const std::string scheme = GetParam() == Transport::Tls ? "https" : "http";
    Record record = newRecord(scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/", "GET");
    // Connecting is bounded by the settings; once connected (plain HTTP gets
    // that far) only a stall limit ends the wait.
    ASSERT_TRUE(http_set_stall_limit(record.get(), 1));
    // The two transports stop at different points, TLS in its unfinished handshake and plain HTTP
    // while waiting for an answer, yet both must end in the same error.
    EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(record->statusCode, 0);
}

// Failures that only TLS has, and schemes this client does not speak.
class HttpTransportFailures : public ::testing::Test {
protected:
    void SetUp() override { http_init(); }
    // The cases of this fixture choose their own CA bundle, so it is put back here and not set in
    // SetUp.
    void TearDown() override { settings::reset(Setting::CaBundle); }
};

// Both failures happen in the TLS handshake, before any HTTP is exchanged: no status, no body, but
// different libcurl errors, so a caller can tell an untrusted peer from a broken one.
TEST_F(HttpTransportFailures, UnverifiableOrBrokenTlsIsATransferFailure) {
    settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
    viro::test::HttpsServer rogue(viro::test::HttpsServer::Certificate::SelfSigned);
    rogue.on("GET", "/", [](const viro::test::RecordedRequest&) { return viro::test::Reply{200, "text/plain", "x", {}}; });
    rogue.start();
    RawHttpServer plain(Transport::Plain, [](const RawRequest&) { return rawReply(200, "x"); });

    struct Case {
        std::string url;
        int curlError;
    };
    const Case cases[] = {
        // A certificate no trusted CA vouches for.
        {"https://" + rogue.hostPort() + "/", CURLE_PEER_FAILED_VERIFICATION},
        // A handshake that cannot complete: the peer does not speak TLS.
        {plain.url().replace(0, 4, "https"), CURLE_SSL_CONNECT_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Record record = newRecord(c.url, "GET");
        EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(c.curlError));
        EXPECT_EQ(record->statusCode, 0);
        EXPECT_EQ(record->response, nullptr);
    }
    // Verification has to fail before the request is sent; a request recorded here would mean that
    // data had gone to an unverified server.
    EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(HttpTransportFailures, TrustsOnlyTheConfiguredCas) {
    RawHttpServer server(Transport::Tls, [](const RawRequest&) { return rawReply(200, "x"); });
    // The system store does not know the test CA.
    settings::set(Setting::CaBundle, "");
    Record record = newRecord(server.url(), "GET");
    EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(CURLE_PEER_FAILED_VERIFICATION));
    settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
    // The same server now succeeds with the test CA configured, which shows that the first failure
    // was a matter of trust and not of the server.
    Record again = newRecord(server.url(), "GET");
    EXPECT_RESULT(_httpPerformRequest(again.get()), kSuccess);
}

// The file really exists, so reading it would work if the scheme were allowed, and the error
// cannot come from a missing file. Every other scheme must be turned down in the same way, without
// a connection attempt.
TEST_F(HttpTransportFailures, SpeaksOnlyHttpAndHttps) {
    const auto secret = viro::test::TestCa::shared().directory() / "not-for-http.txt";
    std::ofstream(secret) << "local file";
    for (const std::string& url : {"file://" + secret.string(), std::string("ftp://127.0.0.1:1/x"),
                                  std::string("dict://127.0.0.1:1/x")}) {
        SCOPED_TRACE(url);
        Record record = newRecord(url, "GET");
        EXPECT_RESULT(_httpPerformRequest(record.get()), transferFailed(CURLE_UNSUPPORTED_PROTOCOL));
        EXPECT_EQ(record->response, nullptr);
    }
    std::filesystem::remove(secret);
}

// A null record gives an error from perform, while cancel and destroy simply accept it; for those
// two the test passes by not crashing.
TEST_F(HttpTransportFailures, NullRecordIsABadArgument) {
    EXPECT_RESULT(_httpPerformRequest(nullptr), transferFailed(CURLE_BAD_FUNCTION_ARGUMENT));
    http_cancel_request(nullptr);
    http_destroy_request(nullptr);
}

}  // namespace
