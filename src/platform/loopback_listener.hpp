// Receives a sign-in answer sent to a loopback redirect URI
// ("http://127.0.0.1[:port]/path" or "http://[::1][:port]/path"), the way a
// program without a URL scheme of its own gets it back from the browser.
//
// The listener binds only the loopback address of the URI (never a wildcard
// address), on the URI's port or, without one or with port 0, on a port the
// system picks. Every local user can connect to it, so:
// - it serves only connections whose peer socket belongs to this process's
//   user (asked of the kernel, see peer_owner.hpp); any other gets 404, a
//   log line, and changes nothing;
// - the browser is opened at a one-time start address (an unguessable path,
//   valid once and while the attempt waits) that redirects to the
//   authorization request, so the request's state never shows in any
//   process's arguments;
// - several connections are served at once (a bounded number, each with a
//   bounded request size and time), so idle connections cannot hold the
//   answer up.
// Requests:
// - GET on the path carrying parameters goes to `onAnswer`, which decides
//   (after the code exchange, for the awaited answer) what the browser is
//   told; one that is no answer gets 404. Once an answer has ended the
//   attempt the listening socket closes: nothing is served after that.
// - GET on the path without parameters gets a page whose inline script moves
//   the URL fragment into the query and loads it again: a hybrid-flow answer
//   arrives in the fragment, which browsers never send to a server.
// - GET on the armed start address gets 302 to the authorization request.
// - Anything else gets 404 and changes nothing.
// The destructor (or close()) stops every thread and closes every socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix_file.hpp"

namespace viro::platform {

struct LoopbackRedirect {
    bool ipv6 = false;
    std::uint16_t port = 0;  // 0: any free port
    std::string path;        // starts with "/", never with "//"
};

// The parts of a loopback redirect URI; none for any other URI (other hosts,
// "localhost", https, user info, a query or a fragment, a path starting with
// "//").
std::optional<LoopbackRedirect> parseLoopbackRedirect(std::string_view uri);

// True for an http URI that names this machine (localhost, 127.x.x.x, [::1])
// whether or not parseLoopbackRedirect can serve it: such a URI that cannot
// be served must be refused rather than sent to the provider.
bool looksLikeLoopbackRedirect(std::string_view uri);

// What the browser is told about the request that reached the answer path.
enum class AnswerOutcome {
    NotAnswer,    // not this listener's business: 404
    SignedIn,     // the code was exchanged: the user is signed in
    Refused,      // the provider refused the sign-in (or the exchange)
    Failed,       // the provider could not be reached for the exchange
    Expired,      // the attempt timed out, or the answer came too late
    Cancelled,    // the app gave the attempt up
    Superseded,   // a newer attempt replaced this one
    AlreadyUsed,  // the answer was taken once already
};

// The page for an outcome, naming the app (HTML-escaped); nothing secret.
std::string answerPage(AnswerOutcome outcome, std::string_view appName);

// A request's first line and Host field, as the listener reads them.
struct LoopbackRequest {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> host;
};
// Reads the head of a request (everything before the blank line); none when
// it is no HTTP request line.
std::optional<LoopbackRequest> parseLoopbackRequest(std::string_view head);

class LoopbackListener {
public:
    using Answer = std::function<AnswerOutcome(const std::string& url)>;
    // Who owns a connection's peer socket; replaceable by tests.
    using PeerOwner = std::function<std::optional<uid_t>(int connection)>;

    // Listens for `redirect`; none when the address cannot be bound (the
    // port is taken, no IPv6 loopback). `onAnswer` runs on one of the
    // listener's threads and may block for the code exchange; it must not
    // destroy the listener. `appName` names the app on the pages.
    static std::unique_ptr<LoopbackListener> start(const LoopbackRedirect& redirect, Answer onAnswer,
                                                   std::string appName = {}, PeerOwner peerOwner = {});

    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The redirect URI with the port actually bound, as it goes into the
    // authorization request and the code exchange.
    const std::string& redirectURI() const { return redirectURI_; }
    std::uint16_t port() const { return port_; }

    // The one-time start address: its first request from this user is
    // redirected to `target`. Arming again replaces the earlier address.
    class StartAddress {
    public:
        std::string arm(const std::string& origin, std::string target);
        void disarm();
        // The target when `path` is the armed address; disarms it.
        std::optional<std::string> take(std::string_view path);

    private:
        std::mutex mutex_;
        std::string path_;
        std::string target_;
    };
    const std::shared_ptr<StartAddress>& startAddress() const { return start_; }
    std::string origin() const { return "http://" + authority_; }

    // Stops serving and closes every socket; waits for the threads.
    void close();

private:
    LoopbackListener(LoopbackRedirect redirect, FileDescriptor socket, FileDescriptor wake, FileDescriptor stop,
                     std::uint16_t port, Answer onAnswer, std::string appName, PeerOwner peerOwner);
    void serve();
    void reapFinished();
    void serveConnection(int connection);
    // True when the request ended the attempt (nothing more to serve).
    bool serveRequest(int connection, const std::string& request);

    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    LoopbackRedirect redirect_;
    FileDescriptor socket_;
    FileDescriptor wake_;
    FileDescriptor stop_;
    std::uint16_t port_;
    std::string redirectURI_;
    std::string authority_;
    Answer onAnswer_;
    std::string appName_;
    PeerOwner peerOwner_;
    std::shared_ptr<StartAddress> start_ = std::make_shared<StartAddress>();
    std::list<Worker> workers_;  // only the serving thread and close() touch it
    std::thread thread_;
};

}  // namespace viro::platform
