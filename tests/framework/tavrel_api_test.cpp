// The Tavrel client against a local HTTPS stand-in of the API host.
#include <viro/settings.hpp>
#include <viro/tavrel_api.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/tavrel_output.hpp"
#include "framework/tavrel_requests.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using viro::Setting;
using viro::TavrelAPI;
using viro::URLSession;
using viro::URLSessionConfiguration;
using viro::test::HttpsServer;
using viro::test::RecordedRequest;
using viro::test::Reply;
namespace settings = viro::settings;

// This path is the beginning of kClients. It therefore sorts before it, and a search for it also
// matches a clients URL; the tests below depend on the first and allow for the second.
constexpr const char* kServices = "/qens/v2/services/";
constexpr const char* kClients = "/qens/v2/services/201/clients";

// Collects the blocks the client writes, one per completed request.
class Output {
public:
    Output() {
        // The sink runs on the thread that completes a request, not on the test's thread, so the
        // list is changed under the lock and the waiting test is then woken.
        viro::setTavrelOutputSink([this](const std::string& lines) {
            std::lock_guard lock(mutex_);
            blocks_.push_back(lines);
            changed_.notify_all();
        });
    }
    // The lambda holds this object's address, so it has to be taken out before the members go; a
    // later request would otherwise write into a destroyed list.
    ~Output() { viro::setTavrelOutputSink({}); }

    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Gives up after 20 seconds and returns what there is, so callers must check the size
        // before indexing. The count covers all blocks since construction: a test that has seen
        // one block waits for 2 to get the next.
        changed_.wait_for(lock, 20s, [&] { return blocks_.size() >= count; });
        return blocks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> blocks_;
};

// Splits at line breaks and keeps empty lines: "\nx\n" gives "" and "x". Text after the last break
// is not returned but fails the check, since start then stops short of the block's end.
std::vector<std::string> lines(const std::string& block) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = block.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(block.substr(start, end - start));
    EXPECT_EQ(start, block.size()) << "block does not end in a line break";
    return result;
}

// The bearer sits in the session's configuration and not in the request, which is why the requests
// themselves are expected to have no header fields.
URLSession bearerSession() {
    auto config = URLSessionConfiguration::defaultConfiguration();
    config.httpAdditionalHeaders["Authorization"] = "Bearer access-1";
    return URLSession(config);
}

class TavrelAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        // The local server's certificate comes from the test CA, so the client must be given that
        // CA before it makes a request.
        settings::set(Setting::CaBundle, viro::test::TestCa::shared().caFile());
        api_.on("GET", kServices, [](const RecordedRequest&) { return Reply{200, "application/json", "[\"s\"]", {}}; });
        api_.on("GET", kClients, [](const RecordedRequest&) { return Reply{403, "text/plain", "denied", {}}; });
        api_.start();
        settings::set(Setting::ApiHost, api_.hostPort());
        // Points the sandbox host away from api_, so that a request sent there by mistake would be
        // missing from api_.requests() instead of passing unnoticed.
        settings::set(Setting::SandboxApiHost, "127.0.0.1:1");
    }
    void TearDown() override {
        // Settings outlive the fixture, so each key set here or in a test body is put back for the
        // tests that follow.
        for (auto key : {Setting::CaBundle, Setting::ApiHost, Setting::SandboxApiHost}) settings::reset(key);
    }

    HttpsServer api_;
};

TEST_F(TavrelAPITest, RequestsAreFixedGetsWithASixtySecondTimeOut) {
    const auto services = viro::tavrelServicesRequest();
    const auto clients = viro::tavrelClientsRequest();
    EXPECT_EQ(services.url, "https://" + api_.hostPort() + "/qens/v2/services/");
    EXPECT_EQ(clients.url, "https://" + api_.hostPort() + "/qens/v2/services/201/clients");
    for (const auto& r : {services, clients}) {
        EXPECT_EQ(r.httpMethod, "GET");
        EXPECT_EQ(r.timeoutInterval, 60s);
        EXPECT_TRUE(r.allHTTPHeaderFields.empty());
        EXPECT_TRUE(r.httpBody.empty());
    }
}

TEST_F(TavrelAPITest, EachOperationRequestsItsExactPathWithTheSessionsBearer) {
    Output output;
    TavrelAPI client(bearerSession());
    client.getServices();
    client.getClients();  // two tasks in a row
    const auto blocks = output.waitFor(2);
    ASSERT_EQ(blocks.size(), 2u);

    auto requests = api_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two requests may arrive in either order, so they are sorted by path. The services path
    // is a prefix of the clients path and comes first.
    std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(requests[0].path, kServices);
    EXPECT_EQ(requests[1].path, kClients);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
        EXPECT_EQ(r.headerCount("Authorization"), 1u);
        EXPECT_TRUE(r.body.empty());
    }

    for (const auto& block : blocks) {
        const auto l = lines(block);
        ASSERT_EQ(l.size(), 3u) << block;
        // Blocks can finish in either order too, so the body line tells which request a block
        // belongs to, and the status and path are then checked against that.
        const bool isServices = l[0] == "[\"s\"]";
        EXPECT_TRUE(isServices || l[0] == "denied") << block;
        EXPECT_NE(l[1].find(isServices ? "Status Code: 200" : "Status Code: 403"), std::string::npos) << block;
        EXPECT_NE(l[1].find(isServices ? kServices : kClients), std::string::npos) << block;
        // The third line is the error. It is "nil" for the 403 as well, because a refusal by the
        // server is still a completed response.
        EXPECT_EQ(l[2], "nil");
        EXPECT_EQ(block.find("access-1"), std::string::npos) << "the bearer leaked into the output";
    }
}

TEST_F(TavrelAPITest, ProtocolOperationsUseTheSessionGivenAndSetSessionReplacesTheStoredOne) {
    Output output;
    // Built with a session that has no bearer, so the header seen below can only come from the
    // session set afterwards.
    TavrelAPI client{URLSession()};
    client.setSession(bearerSession());
    client.getServices();
    ASSERT_EQ(output.waitFor(1).size(), 1u);
    EXPECT_EQ(api_.requests().at(0).header("Authorization"), "Bearer access-1");

    const viro::TavrelAPIProtocol& protocol = client;
    // The session passed in applies to this call in place of the stored one: the client still
    // holds the bearer session, yet no Authorization header is sent.
    protocol.getClients(URLSession());
    ASSERT_EQ(output.waitFor(2).size(), 2u);
    EXPECT_EQ(api_.requests().at(1).path, kClients);
    EXPECT_EQ(api_.requests().at(1).headerCount("Authorization"), 0u);
}

TEST_F(TavrelAPITest, ABodyThatIsNotUtf8StillGetsAnEmptyLine) {
    // Registered again for the same path, this answer takes the place of the one from SetUp(). One
    // bad sequence after the readable "ok" loses the whole text, but the line stays, so the
    // response and error keep their positions.
    api_.on("GET", kServices,
            [](const RecordedRequest&) { return Reply{200, "application/octet-stream", "ok\xC3\x28", {}}; });
    Output output;
    TavrelAPI(bearerSession()).getServices();
    const auto blocks = output.waitFor(1);
    ASSERT_EQ(blocks.size(), 1u);
    const auto l = lines(blocks[0]);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "");
    EXPECT_NE(l[1].find("Status Code: 200"), std::string::npos);
    EXPECT_EQ(l[2], "nil");
}

TEST_F(TavrelAPITest, ATransportFailureWritesOnlyResponseAndErrorLines) {
    settings::set(Setting::ApiHost, "127.0.0.1:" + std::to_string(viro::test::refusedPort()));
    Output output;
    TavrelAPI(bearerSession()).getClients();
    const auto blocks = output.waitFor(1);
    ASSERT_EQ(blocks.size(), 1u);
    const auto l = lines(blocks[0]);
    // With no answer there is no body and no line for one: "nil" is the response here and the
    // error comes second. An empty or unreadable body gives three lines, a missing one two.
    ASSERT_EQ(l.size(), 2u) << blocks[0];
    EXPECT_EQ(l[0], "nil");
    EXPECT_NE(l[1].find("cannotConnectToHost"), std::string::npos) << l[1];
    EXPECT_NE(l[1].find(kClients), std::string::npos) << l[1];
}

TEST(TavrelOutput, LinesFollowTheOutcome) {
    viro::URLSessionResult empty;
    EXPECT_EQ(viro::tavrelOutputLines(empty), "nil\nnil\n");
    viro::URLSessionResult withBody;
    // Data that is present but empty differs from no data: it puts an empty line in front, while
    // the result above starts directly with the response.
    withBody.data = "";
    withBody.response = viro::HTTPURLResponse{"https://h/p", 204, {}};
    EXPECT_EQ(viro::tavrelOutputLines(withBody), "\n<HTTPURLResponse> { URL: https://h/p } { Status Code: 204, Headers { } }\nnil\n");

    // The empty text is valid and yields a value, so has_value() separates it from a refused text
    // even though both end up as an empty line in the output.
    const struct {
        std::string bytes;
        bool valid;
    } texts[] = {
        {"", true},          {"plain", true},        {"gr\xC3\xBC\xC3\x9F", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC3\x28", false}, {"\xC0\xAF", false},    {"\xED\xA0\x80", false},       {"\xF4\x90\x80\x80", false},
        {"\xE2\x82", false}, {"\x80", false},
    };
    for (const auto& t : texts) EXPECT_EQ(viro::utf8String(t.bytes).has_value(), t.valid) << t.bytes;
}

// The default sink: each request's lines reach standard output in one piece.
// Standard output belongs to the host; the lines go to the default log sink,
// standard error.
TEST_F(TavrelAPITest, WritesToStandardErrorByDefault) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Flushed before the switch, so that text still buffered from earlier does not end up in the
    // pipe and add to the lines counted below.
    fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    // Standard error now holds the write end by itself, and the extra descriptor is no longer
    // needed.
    close(pipeEnds[1]);

    // The client is a temporary that is gone at the end of this statement, so the request has to
    // finish and write its lines without it.
    TavrelAPI(bearerSession()).getServices();
    std::string captured;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ends at the third line break, the size of one full block. Polling for 100 ms at a time lets
    // the loop look at the deadline; a plain read() would block for good if nothing were written.
    while (std::count(captured.begin(), captured.end(), '\n') < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipeEnds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            captured.append(buffer, static_cast<std::size_t>(n));
        }
    }
    fflush(stderr);
    // Standard error is restored before the first assertion, because a failing ASSERT leaves the
    // test at once and would keep it redirected for every later test.
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(pipeEnds[0]);

    const auto l = lines(captured);
    ASSERT_EQ(l.size(), 3u) << captured;
    EXPECT_EQ(l[0], "[\"s\"]");
    EXPECT_NE(l[1].find("Status Code: 200"), std::string::npos);
    EXPECT_EQ(l[2], "nil");
}

}  // namespace
