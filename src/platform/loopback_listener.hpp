// Receives a sign-in answer sent to a loopback redirect URI
// ("http://127.0.0.1[:port]/path" or "http://[::1][:port]/path"), the way a
// program without a URL scheme of its own gets it back from the browser.
//
// The listener binds only the loopback address of the URI (never a wildcard
// address), on the URI's port or, without one or with port 0, on a port the
// system picks. One thread serves it, one connection at a time, each with a
// bounded request size and time:
// - GET on the path carrying parameters is the answer: the browser gets a
//   full URL goes to `onAnswer`; when it takes it as the awaited answer, the
//   browser gets a small page saying it can be closed and the listening
//   socket is closed: nothing is served after that. One it refuses (another
//   login's state, a stray request) gets 404 and the listener goes on.
// - GET on the path without parameters gets a page whose inline script moves
//   the URL fragment into the query and loads it again: a hybrid-flow answer
//   arrives in the fragment, which browsers never send to a server.
// - Anything else gets 404 and changes nothing.
// The destructor (or close()) stops the thread and closes every socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix_file.hpp"

namespace viro::platform {

struct LoopbackRedirect {
    bool ipv6 = false;
    std::uint16_t port = 0;  // 0: any free port
    std::string path;        // starts with "/"
};

// The parts of a loopback redirect URI; none for any other URI (other hosts,
// "localhost", https, user info, a query or a fragment).
std::optional<LoopbackRedirect> parseLoopbackRedirect(std::string_view uri);

class LoopbackListener {
public:
    // True when `url` is the awaited answer.
    using Answer = std::function<bool(const std::string& url)>;

    // Listens for `redirect`; none when the address cannot be bound (the
    // port is taken, no IPv6 loopback). `onAnswer` runs on the listener's
    // thread, must return quickly and must not destroy the listener.
    static std::unique_ptr<LoopbackListener> start(const LoopbackRedirect& redirect, Answer onAnswer);

    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The redirect URI with the port actually bound, as it goes into the
    // authorization request and the code exchange.
    const std::string& redirectURI() const { return redirectURI_; }
    std::uint16_t port() const { return port_; }

    // Stops serving and closes every socket; waits for the thread.
    void close();

private:
    LoopbackListener(LoopbackRedirect redirect, FileDescriptor socket, FileDescriptor wake, std::uint16_t port,
                     Answer onAnswer);
    void serve();
    // True when the connection carried the answer.
    bool serveOne(int connection);

    LoopbackRedirect redirect_;
    FileDescriptor socket_;
    FileDescriptor wake_;
    std::uint16_t port_;
    std::string redirectURI_;
    std::string authority_;
    Answer onAnswer_;
    std::thread thread_;
};

}  // namespace viro::platform
