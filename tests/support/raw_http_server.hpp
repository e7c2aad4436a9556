// An HTTP/1.1 server on 127.0.0.1, plain or over TLS, that hands tests the
// request exactly as it arrived and writes back exactly the bytes a test
// gives: header order, odd lines and slow bodies included. One connection at
// a time; a connection is closed after its reply unless the reply keeps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace viro::test {

struct RawRequest {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string body;  // exactly Content-Length bytes

    std::string requestLine() const;
    std::string method() const;
    // Header lines in arrival order, without their CR LF.
    std::vector<std::string> headerLines() const;
    // The value of the first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
};

struct RawReply {
    std::string bytes;  // status line, header lines, empty line and body, as sent
    // When not zero: after `bytes`, this many more body bytes follow in
    // pieces of `trickleStep` with `trickleInterval` between them, until all
    // are sent, the client goes away or the server stops.
    std::size_t trickleBytes = 0;
    std::size_t trickleStep = 1024;
    std::chrono::milliseconds trickleInterval{20};
    // Keeps the connection after `bytes` and serves its next request too.
    bool keepOpen = false;
    // Sends nothing and hangs up (closes, or resets the connection): a
    // server that dropped a kept connection just as the client sent a
    // request on it.
    enum class HangUp { No, Close, Reset };
    HangUp hangUp = HangUp::No;
};

// "HTTP/1.1 <status> <reason>", the extra header lines, Content-Length,
// Connection: close, then the body.
RawReply rawReply(int status, const std::string& body, const std::vector<std::string>& headerLines = {});

class RawHttpServer {
public:
    enum class Transport { Plain, Tls };
    using Handler = std::function<RawReply(const RawRequest&)>;

    RawHttpServer(Transport transport, Handler handler);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", followed by `path`.
    std::string url(const std::string& path = "/") const;
    std::vector<RawRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace viro::test
