// The loopback redirect listener on real sockets: what it binds, what it
// answers to whom, and that it is gone once the answer has been taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "platform/loopback_listener.hpp"
#include "platform/posix_file.hpp"

namespace {

using viro::platform::AnswerOutcome;
using viro::platform::LoopbackListener;
using viro::platform::looksLikeLoopbackRedirect;
using viro::platform::parseLoopbackRedirect;

// One HTTP exchange over a fresh connection: the whole answer, or none when
// nothing listens. Bounded to a few seconds.
std::optional<std::string> roundTrip(std::uint16_t port, const std::string& request, bool ipv6 = false) {
    viro::platform::FileDescriptor fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Large enough for either family; `length` keeps the size of the one filled in, which
    // connect() needs.
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        length = sizeof *a;
    }
    // None means that no connection came about. An empty string, by contrast, means that one was
    // made and ended without a byte of answer.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    // One deadline for the whole answer, however many pieces it comes in. The 200 ms poll below
    // only bounds each wait, so that the loop gets back to this check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // 0 is the peer closing, which marks the end of the answer; a negative value, such as
        // after a reset, ends it too. What arrived before is kept.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

// `host` goes into the Host header as given, so a test can name a host or port other than the one
// it connects to.
std::string get(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

// The status line without its line end, or "refused" when no connection was made. An answer
// without a line end comes back whole, so an empty one gives an empty string.
std::string status(const std::optional<std::string>& answer) {
    if (!answer) return "refused";
    return answer->substr(0, answer->find("\r\n"));
}

// Records each URL that a listener offers, including those it then turns down, so tests can check
// what got past the listener's own checks. The handler keeps a pointer to this object, which
// therefore must outlive the listener; the tests declare it first, so it is destroyed last.
class Answers {
public:
    // Takes answers whose state is "good".
    LoopbackListener::Answer taker() {
        return [this](const std::string& url) {
            // The handler may run on a thread of the listener while the test reads the list, hence
            // the lock here and in seen().
            std::lock_guard lock(mutex_);
            seen_.push_back(url);
            arrived_.notify_all();
            return url.find("state=good") != std::string::npos ? AnswerOutcome::SignedIn : AnswerOutcome::NotAnswer;
        };
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> seen_;
};

TEST(LoopbackRedirect, OnlyLoopbackHttpAddressesWithAPathAreListenedFor) {
    struct Case {
        const char* uri;
        bool loopback;
        bool ipv6;
        std::uint16_t port;
        const char* path;
    };
    // A missing port and an explicit 0 both parse to 0, and a missing path becomes "/". Among the
    // refused, 70000 exceeds the largest port 65535, an "@" turns the address before it into user
    // information so that the host is what follows, and "localhost" is a name and not a literal
    // address. A query, a fragment, a space, or a path starting with "//" or "/\" is refused as
    // well.
    const Case cases[] = {
        {"http://127.0.0.1/cb", true, false, 0, "/cb"},
        {"http://127.0.0.1:0/cb", true, false, 0, "/cb"},
        {"http://127.0.0.1:8123/oauth/cb", true, false, 8123, "/oauth/cb"},
        {"http://127.0.0.1:8123", true, false, 8123, "/"},
        {"http://[::1]:9000/cb", true, true, 9000, "/cb"},
        {"HTTP://127.0.0.1/cb", true, false, 0, "/cb"},
        {"http://localhost/cb", false, false, 0, ""},
        {"http://0.0.0.0/cb", false, false, 0, ""},
        {"http://127.0.0.2/cb", false, false, 0, ""},
        {"http://127.0.0.1.evil.test/cb", false, false, 0, ""},
        {"http://127.0.0.1@evil.test/cb", false, false, 0, ""},
        {"https://127.0.0.1/cb", false, false, 0, ""},
        {"org.example.app://signin", false, false, 0, ""},
        {"http://127.0.0.1:70000/cb", false, false, 0, ""},
        {"http://127.0.0.1:/cb", false, false, 0, ""},
        {"http://127.0.0.1/cb?x=1", false, false, 0, ""},
        {"http://127.0.0.1/cb#x", false, false, 0, ""},
        {"http://127.0.0.1/c b", false, false, 0, ""},
        {"http://127.0.0.1//evil.test/cb", false, false, 0, ""},
        {"http://127.0.0.1:8000//evil.test", false, false, 0, ""},
        {"http://127.0.0.1/\\evil.test/cb", false, false, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = parseLoopbackRedirect(c.uri);
        // An assertion rather than an expectation, since the checks below read the parsed value.
        ASSERT_EQ(r.has_value(), c.loopback) << c.uri;
        if (!r) continue;
        EXPECT_EQ(r->ipv6, c.ipv6) << c.uri;
        EXPECT_EQ(r->port, c.port) << c.uri;
        EXPECT_EQ(r->path, c.path) << c.uri;
    }
}

// Redirect URIs that name this computer but that the listener cannot serve
// are recognised, so that requestLogin() refuses them instead of waiting.
TEST(LoopbackRedirect, UnservableLoopbackURIsAreRecognised) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:8765/cb", true},  {"http://LOCALHOST/cb", true},
        {"http://127.0.0.1:70000/cb", true}, {"http://127.0.0.1/cb?x=1", true},
        {"http://127.0.0.1//evil.test/cb", true}, {"http://127.1.2.3/cb", true},
        {"http://[::1]:99999/cb", true},     {"http://127.0.0.1/cb", true},
        {"https://localhost/cb", false},     {"http://127.0.0.1.evil.test/cb", false},
        {"http://example.test/cb", false},   {"org.example.app://signin", false},
    };
    for (const auto& [uri, loopback] : cases) EXPECT_EQ(looksLikeLoopbackRedirect(uri), loopback) << uri;
}

TEST(LoopbackListener, ServesOnlyTheAwaitedAnswerAndThenNobody) {
    Answers answers;
    // Port 0 lets the kernel pick a free port, so the test cannot collide with another program;
    // port() then tells which one it was.
    auto listener = LoopbackListener::start(*parseLoopbackRedirect("http://127.0.0.1:0/cb"), answers.taker());
    ASSERT_NE(listener, nullptr);
    const auto port = listener->port();
    ASSERT_NE(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The URI carries the real port in place of the 0 that was asked for, since the browser has to
    // be sent there.
    EXPECT_EQ(listener->redirectURI(), "http://" + host + "/cb");

    struct Step {
        const char* name;
        std::string request;
        const char* status;
        // Looked for in the whole answer, headers included; an empty string matches any answer.
        const char* bodyHolds;
    };
    // None of these may end the listening, as each later step and the good answer after them need
    // the same port. A plain "/cb" gets a page with a script because browsers do not send the
    // fragment to a server: only code in the page can read location.hash and pass it on.
    const Step before[] = {
        {"another path", get("/favicon.ico", host), "HTTP/1.1 404 Not Found", "Not found"},
        {"a path that only starts alike", get("/cbx?state=good", host), "HTTP/1.1 404 Not Found", ""},
        {"another method", "POST /cb?state=good HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 404 Not Found", ""},
        {"another host name", get("/cb?state=good", "attacker.test:" + std::to_string(port)),
         "HTTP/1.1 404 Not Found", ""},
        {"no host", "GET /cb?state=good HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"the fragment relay", get("/cb", host), "HTTP/1.1 200 OK", "location.hash"},
        {"another login's answer", get("/cb?code=c&state=other", host), "HTTP/1.1 404 Not Found", ""},
        {"a request without an end", std::string(20000, 'G'), "refused-or-empty", ""},
    };
    for (const auto& step : before) {
        auto answer = roundTrip(port, step.request);
        // 20000 bytes without the blank line that ends the headers get no answer. The client may
        // see that as a connection closed without data, so there is no status line to compare.
        if (std::string(step.status) == "refused-or-empty") {
            EXPECT_TRUE(!answer || answer->empty()) << step.name;
            continue;
        }
        ASSERT_TRUE(answer) << step.name;
        EXPECT_EQ(status(answer), step.status) << step.name;
        EXPECT_NE(answer->find(step.bodyHolds), std::string::npos) << step.name;
    }
    // Only "another login's answer" has the right path, method and host as well as a query. The
    // handler turns it down with NotAnswer, which gives the browser a 404 and leaves the listener
    // waiting.
    EXPECT_EQ(answers.seen().size(), 1u) << "only the request on the path with parameters is offered";

    auto answer = roundTrip(port, get("/cb?code=c&state=good", host));
    ASSERT_TRUE(answer);
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer->find("You can close this window."), std::string::npos);
    // Unlike the fragment relay, the final page needs no script.
    EXPECT_EQ(answer->find("<script"), std::string::npos);
    EXPECT_EQ(answer->find("src="), std::string::npos) << "the page loads nothing from anywhere";
    ASSERT_EQ(answers.seen().size(), 2u);
    // The handler gets an absolute URL, put together from the listener's own address and the
    // request's target, and not the bare path.
    EXPECT_EQ(answers.seen().back(), "http://" + host + "/cb?code=c&state=good");

    // The same answer again (a reload, a replay) finds nobody listening.
    EXPECT_EQ(status(roundTrip(port, get("/cb?code=c&state=good", host))), "refused");
    EXPECT_EQ(answers.seen().size(), 2u);
}

TEST(LoopbackListener, ListensOnTheLoopbackAddressItWasGivenAndFreesAFixedPort) {
    for (const char* base : {"http://127.0.0.1", "http://[::1]"}) {
        // Chooses the family for roundTrip() and the bracketed form that an IPv6 address takes in
        // a Host header.
        const bool ipv6 = std::string(base).find("::1") != std::string::npos;
        Answers answers;
        auto first = LoopbackListener::start(*parseLoopbackRedirect(std::string(base) + ":0/cb"), answers.taker());
        if (!first && ipv6) continue;  // no IPv6 loopback on this machine
        ASSERT_NE(first, nullptr) << base;
        const auto port = first->port();
        // A 404 is proof enough that something listens here. For IPv4 the host "x" is wrong as
        // well, which leads to the same status.
        EXPECT_EQ(status(roundTrip(port, get("/x", ipv6 ? "[::1]:" + std::to_string(port) : "x"), ipv6)),
                  "HTTP/1.1 404 Not Found");
        // The other family's loopback is not listened on.
        EXPECT_EQ(status(roundTrip(port, get("/x", "x"), !ipv6)), "refused") << base;
        // Turns the port the kernel just chose into a fixed one, so the test needs no number of
        // its own that might be in use.
        const auto fixed = std::string(base) + ":" + std::to_string(port) + "/cb";
        // `first` still holds the port, so the start must fail with a null pointer rather than
        // move to another port.
        EXPECT_EQ(LoopbackListener::start(*parseLoopbackRedirect(fixed), answers.taker()), nullptr)
            << "a taken port is reported, not shared";
        // After close() connections are refused, and the same port can be bound again at once
        // although connections to it have only just ended.
        first->close();
        EXPECT_EQ(status(roundTrip(port, get("/x", "x"), ipv6)), "refused");
        auto again = LoopbackListener::start(*parseLoopbackRedirect(fixed), answers.taker());
        ASSERT_NE(again, nullptr) << "close() lets go of the port";
        EXPECT_EQ(again->port(), port);
    }
}



namespace more {

// Lets the searches below run on a missing answer: they then fail on the text "refused" instead of
// reading an empty optional.
std::string answerFrom(const std::optional<std::string>& answer) { return answer ? *answer : std::string("refused"); }

// Connections whose peer socket belongs to another user (or to nobody the
// kernel can name) get 404 and are never offered as answers; the attempt
// goes on and this user's answer is taken afterwards.
TEST(LoopbackListener, OnlyThisUsersConnectionsAreServed) {
    // Two kinds of stranger: a user id one above ours, and no id at all, for when the owner cannot
    // be found out. Both must be treated alike.
    for (const std::optional<uid_t> stranger : {std::optional<uid_t>(::geteuid() + 1), std::optional<uid_t>()}) {
        Answers answers;
        // The owner the listener is told about. The test changes it while the listener runs, so
        // both sides take ownerMutex. The callback refers to these locals, which is why they are
        // declared before the listener.
        std::optional<uid_t> owner = stranger;
        std::mutex ownerMutex;
        auto listener = LoopbackListener::start(
            *parseLoopbackRedirect("http://127.0.0.1/cb"), answers.taker(), "Test App",
            [&](int connection) {
                std::lock_guard lock(ownerMutex);
                EXPECT_GE(connection, 0);
                return owner;
            });
        ASSERT_NE(listener, nullptr);
        const auto port = listener->port();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        // arm() returns a full URL; cutting off the origin leaves the path to put in a request.
        const auto start = listener->startAddress()->arm(listener->origin(), "https://login.test/authorize?x=1");
        const auto startPath = start.substr(listener->origin().size());
        // The three requests that would succeed for this user: the answer, the fragment relay and
        // the start address.
        for (const auto& target : {std::string("/cb?code=c&state=good"), std::string("/cb"), startPath}) {
            EXPECT_EQ(status(roundTrip(port, get(target, host))), "HTTP/1.1 404 Not Found") << target;
        }
        EXPECT_TRUE(answers.seen().empty()) << "nothing of a stranger's reaches the attempt";
        {
            // From here on the same listener takes new connections for this user's own, which
            // shows that the refusals did not end it.
            std::lock_guard lock(ownerMutex);
            owner = ::geteuid();
        }
        // The start address works only once, so a 302 here proves that the stranger's request for
        // it did not use it up.
        const auto redirected = roundTrip(port, get(startPath, host));
        EXPECT_EQ(status(redirected), "HTTP/1.1 302 Found") << "the start address is still armed";
        const auto answer = roundTrip(port, get("/cb?code=c&state=good", host));
        EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
        EXPECT_NE(answerFrom(answer).find("Signed in to Test App"), std::string::npos);
    }
}

// The browser is opened at the start address, never with the request's
// state in any process's arguments: once, and only while armed.
TEST(LoopbackListener, TheStartAddressRedirectsOnceWhileArmed) {
    Answers answers;
    auto listener = LoopbackListener::start(*parseLoopbackRedirect("http://127.0.0.1/cb"), answers.taker());
    ASSERT_NE(listener, nullptr);
    const auto port = listener->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Upper case and '_' never occur in a start path, so finding them would
    // mean the request leaked into it.
    const std::string target = "https://login.test/authorize?state=STATE_X&code_challenge=CHALLENGE_Y";
    const auto start = listener->startAddress()->arm(listener->origin(), target);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(start.rfind(listener->origin() + "/", 0), 0u);
    const auto path = start.substr(listener->origin().size());
    // Counts the leading slash too, so at least 29 characters are left for the part that varies.
    EXPECT_GE(path.size(), 30u) << "unguessable";
    EXPECT_EQ(path.find("STATE_X"), std::string::npos);
    EXPECT_EQ(path.find("CHALLENGE_Y"), std::string::npos);
    // A path that is one character too long must not match, and must not use up the address
    // either: the next request still gets its redirect.
    EXPECT_EQ(status(roundTrip(port, get(path + "x", host))), "HTTP/1.1 404 Not Found");
    const auto first = roundTrip(port, get(path, host));
    EXPECT_EQ(status(first), "HTTP/1.1 302 Found");
    // With a line end on both sides, the header's value must be the target exactly, with nothing
    // added, cut or escaped.
    EXPECT_NE(answerFrom(first).find("\r\nLocation: " + target + "\r\n"), std::string::npos);
    EXPECT_NE(answerFrom(first).find("Cache-Control: no-store"), std::string::npos);
    EXPECT_EQ(status(roundTrip(port, get(path, host))), "HTTP/1.1 404 Not Found") << "valid once";

    // Arming again after use gives a new path. This one is disarmed before anyone asks for it, so
    // the 404 below comes from disarm() and not from an earlier visit.
    const auto again = listener->startAddress()->arm(listener->origin(), target);
    EXPECT_NE(again, start);
    listener->startAddress()->disarm();
    EXPECT_EQ(status(roundTrip(port, get(again.substr(listener->origin().size()), host))), "HTTP/1.1 404 Not Found")
        << "an attempt that no longer waits has no start address";
}

// Idle connections of this user do not hold up the answer: connections are
// served side by side.
TEST(LoopbackListener, IdleConnectionsDoNotHoldUpTheAnswer) {
    Answers answers;
    auto listener = LoopbackListener::start(*parseLoopbackRedirect("http://127.0.0.1/cb"), answers.taker());
    ASSERT_NE(listener, nullptr);
    const auto port = listener->port();
    // Keeps the idle connections open until the test ends; otherwise each would close at the end
    // of its loop pass and hold up nothing.
    std::vector<viro::platform::FileDescriptor> idle;
    // Served one after another, six connections of 3 seconds each would take 18 seconds, well past
    // the 5 that roundTrip() waits.
    for (int i = 0; i < 6; ++i) {
        viro::platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(fd.get(), "GET /cb", 7, MSG_NOSIGNAL);  // and never more
        idle.push_back(std::move(fd));
    }
    // roundTrip gives up after 5 seconds; one idle connection after another
    // (3 seconds each) would take far longer.
    const auto answer = roundTrip(port, get("/cb?code=c&state=good", "127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(status(answer), "HTTP/1.1 200 OK");
}

// The page tells the browser what became of the sign-in, names the app
// (escaped) and ends serving only when the answer ended the attempt.
TEST(LoopbackListener, ThePageTellsTheOutcome) {
    struct Case {
        AnswerOutcome outcome;
        const char* holds;
        bool endsServing;
    };
    // The first four outcomes settle the attempt and end the listening. After the last three the
    // listener goes on, as the answer did not belong to the attempt it waits for. The first row
    // also shows the escaping: <Tavrel & "Co"> must appear with its angle brackets, ampersand and
    // quotes written as entities.
    const Case cases[] = {
        {AnswerOutcome::SignedIn, "Signed in to &lt;Tavrel &amp; &quot;Co&quot;&gt;", true},
        {AnswerOutcome::Refused, "was refused by the provider", true},
        {AnswerOutcome::Failed, "could not complete the sign-in", true},
        {AnswerOutcome::AlreadyUsed, "has already been taken", true},
        {AnswerOutcome::Expired, "has expired", false},
        {AnswerOutcome::Cancelled, "was cancelled in", false},
        {AnswerOutcome::Superseded, "A newer sign-in", false},
    };
    for (const auto& c : cases) {
        // A fresh listener for each case, because some outcomes end it. The handler ignores the
        // URL and returns the outcome of the row.
        auto listener = LoopbackListener::start(
            *parseLoopbackRedirect("http://127.0.0.1/cb"), [&](const std::string&) { return c.outcome; },
            "<Tavrel & \"Co\">");
        ASSERT_NE(listener, nullptr);
        const auto port = listener->port();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        // Both values contain "secret", so a single search of the answer below finds either of
        // them if it is echoed.
        const auto answer = roundTrip(port, get("/cb?code=secret-code&state=secret-state", host));
        // Even a refused or failed sign-in is answered with 200: the outcome is told in the page's
        // text, not in the status.
        EXPECT_EQ(status(answer), "HTTP/1.1 200 OK") << c.holds;
        const auto page = answerFrom(answer);
        EXPECT_NE(page.find(c.holds), std::string::npos) << page;
        EXPECT_EQ(page.find("<Tavrel"), std::string::npos) << "escaped";
        EXPECT_EQ(page.find("secret"), std::string::npos) << "nothing of the request is echoed";
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
        // Serving ends with the answer; the listening socket closes shortly after.
        std::string next = "HTTP/1.1 200 OK";
        // When serving should end, this tries up to 50 times with 20 ms between, as the socket may
        // close a little after the answer. Otherwise one request is enough, and any reply but
        // "refused" shows that the listener is still there.
        for (int i = 0; i < 50 && next != "refused"; ++i) {
            next = status(roundTrip(port, get("/x", host)));
            if (!c.endsServing) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Checks both directions: a listener that should have ended must be gone, and one that
        // should go on must still answer.
        EXPECT_EQ(next == "refused", c.endsServing) << c.holds << ": " << next;
    }
}

}  // namespace more
}  // namespace
