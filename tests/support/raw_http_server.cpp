/*
 * Runs a small HTTP/1.1 server on one background thread, which the constructor of Impl starts and
 * its destructor joins. run accepts a connection and wraps it in a Channel, which hides whether
 * bytes pass through TLS. serve then reads the head and body, records the request, calls the
 * handler and carries out the RawReply it returns. The handler therefore runs on the server
 * thread, while tests read the recorded requests from their own, so a mutex guards that list and
 * an atomic flag ends the loops.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"

namespace viro::test {
namespace {

// Room for the longest header line the library sends (64 KiB) and the rest.
constexpr std::size_t kMaxHead = 128 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One accepted connection, plain or TLS.
class Channel {
public:
    // A null ctx means plain TCP. Otherwise the handshake runs here, after the time-outs are set,
    // so that they bound its reads and writes too.
    Channel(int fd, SSL_CTX* ctx) : fd_(fd) {
        timeval timeout{5, 0};  // a client that goes quiet cannot hold the server
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (ctx == nullptr) return;
        ssl_.reset(SSL_new(ctx));
        SSL_set_fd(ssl_.get(), fd_);
        if (SSL_accept(ssl_.get()) != 1) {
            // OpenSSL keeps its error queue per thread, and one thread serves all connections, so
            // a failure here must not leave entries behind for the next client.
            ERR_clear_error();
            broken_ = true;
        }
    }
    // After a failed handshake or write, or a reset, no close notice is sent. SSL_set_fd leaves
    // ownership of the descriptor here, and ssl_ is freed only after this body has run.
    ~Channel() {
        if (ssl_ && !broken_) SSL_shutdown(ssl_.get());
        ::close(fd_);
    }

    bool broken() const { return broken_; }

    // Hangs up with a reset instead of a close: the client's read fails
    // with an error rather than finding the end of the stream.
    void reset() {
        // Lingering switched on with zero seconds makes the close in the destructor send the
        // reset; nothing reaches the client before that.
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        broken_ = true;  // no TLS close notice either
    }

    // Zero or less covers end of stream, error and time-out alike; callers give up on the
    // connection in each case.
    long read(char* buffer, std::size_t size) {
        if (!ssl_) return ::recv(fd_, buffer, size, 0);
        const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
        if (n <= 0) ERR_clear_error();
        return n;
    }

    // Loops because one call may take only part of the bytes. An empty string succeeds without
    // touching the socket.
    bool write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            long n = 0;
            if (ssl_) {
                n = SSL_write(ssl_.get(), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (n <= 0) ERR_clear_error();
            } else {
                // MSG_NOSIGNAL covers only this path; SSL_write has no such flag and relies on
                // SIGPIPE being ignored, as Impl arranges.
                n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            }
            if (n <= 0) {
                broken_ = true;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    // Set by a failed handshake, a failed write or reset(), and not cleared again.
    bool broken_ = false;
};

int listeningSocket(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays 0, so bind picks a free one and getsockname reads it back into addr. The
    // caller owns the returned descriptor.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("raw server: cannot listen");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// A missing or non-numeric value counts as 0. Larger claims are cut to kMaxBody: 20000000 becomes
// 16777216.
std::size_t contentLength(const RawRequest& request) {
    const std::string value = request.header("Content-Length");
    if (value.empty()) return 0;
    const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
    return n > kMaxBody ? kMaxBody : static_cast<std::size_t>(n);
}

}  // namespace

std::string RawRequest::requestLine() const { return head.substr(0, head.find("\r\n")); }

std::string RawRequest::method() const {
    const std::string line = requestLine();
    return line.substr(0, line.find(' '));
}

// Each pass starts at the CR LF that ends the line before. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
// that is offset 14, so the first line spans 16 to 23; the next pass finds a CR LF right at 25,
// the empty line, and stops.
std::vector<std::string> RawRequest::headerLines() const {
    std::vector<std::string> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(head.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string RawRequest::header(const std::string& name) const {
    // The colon is part of the comparison, so that "Content" does not match "Content-Length".
    const std::string wanted = lower(name) + ":";
    for (const std::string& line : headerLines()) {
        if (lower(line.substr(0, wanted.size())) != wanted) continue;
        const std::size_t begin = line.find_first_not_of(' ', wanted.size());
        return begin == std::string::npos ? std::string() : line.substr(begin);
    }
    return {};
}

// The extra lines are given without CR LF, which is added here. A body of "hello" yields
// Content-Length: 5.
RawReply rawReply(int status, const std::string& body, const std::vector<std::string>& headerLines) {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const std::string& line : headerLines) bytes += line + "\r\n";
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return RawReply{bytes};
}

struct RawHttpServer::Impl {
    Impl(Transport transport, Handler handler) : handler(std::move(handler)), tls(transport == Transport::Tls) {
        // A client that hangs up mid-reply must not kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // The shared CA is touched only for TLS, so a plain server makes no certificates.
        if (tls) {
            const auto& ca = TestCa::shared();
            ctx.reset(SSL_CTX_new(TLS_server_method()));
            if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), ca.serverCertFile().c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx.get(), ca.serverKeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("raw server: bad certificate or key");
        }
        // Listening comes before the thread starts: once the constructor returns, the port is
        // known and early clients wait in the backlog.
        listenFd = listeningSocket(&port);
        thread = std::thread([this] { run(); });
    }

    // The thread polls listenFd, so it must be joined before the close. A read in progress can
    // delay the join until its time-out.
    ~Impl() {
        stopping = true;
        thread.join();
        ::close(listenFd);
    }

    void run() {
        while (!stopping) {
            pollfd waiting{listenFd, POLLIN, 0};
            // Waiting in slices of 50 ms instead of blocking in accept lets the loop notice
            // stopping.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // The temporary Channel lives until serve returns, so every return in there also
            // closes the connection.
            if (fd >= 0) serve(Channel(fd, ctx.get()));
        }
    }

    void serve(Channel&& channel) {
        if (channel.broken()) return;
        while (!stopping) {
            RawRequest request;
            if (!readHead(channel, &request)) return;
            if (!readBody(channel, &request)) return;
            {
                // Recorded before the handler runs, so a client that has its reply finds the
                // request listed. The lock is released first, which lets a handler call
                // requests().
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            const RawReply reply = handler(request);
            if (reply.hangUp == RawReply::HangUp::Close) return;
            if (reply.hangUp == RawReply::HangUp::Reset) {
                channel.reset();
                return;
            }
            if (!channel.write(reply.bytes)) return;
            // With trickleBytes 2500 and trickleStep 1024 the pieces are 1024, 1024 and 452, each
            // after a pause. A step of 0 would never advance.
            for (std::size_t sent = 0; sent < reply.trickleBytes && !stopping;) {
                std::this_thread::sleep_for(reply.trickleInterval);
                const std::size_t step = std::min(reply.trickleStep, reply.trickleBytes - sent);
                if (!channel.write(std::string(step, 'x'))) return;
                sent += step;
            }
            if (!reply.keepOpen) return;
        }
    }

    bool readHead(Channel& channel, RawRequest* request) {
        char buffer[4096];
        // Searches the whole head after each read, since the end marker may be split between two
        // reads.
        while (request->head.find("\r\n\r\n") == std::string::npos) {
            if (request->head.size() > kMaxHead || stopping) return false;
            const long n = channel.read(buffer, sizeof buffer);
            if (n <= 0) return false;
            request->head.append(buffer, static_cast<std::size_t>(n));
            // Not HTTP (a TLS hello on the plain port): answer like a plain
            // server would and hang up.
            if (!std::isalpha(static_cast<unsigned char>(request->head[0]))) {
                channel.write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
                return false;
            }
        }
        // The last read may have brought the start of the body, which is moved out before the head
        // is cut. In "GET / HTTP/1.1\r\n\r\nab" the head ends at 18 and "ab" becomes body.
        const std::size_t end = request->head.find("\r\n\r\n") + 4;
        request->body = request->head.substr(end);
        request->head.resize(end);
        return true;
    }

    bool readBody(Channel& channel, RawRequest* request) {
        // A client that sent this header may hold its body back until the interim reply; if body
        // bytes are already here, it is not waiting.
        if (lower(request->header("Expect")) == "100-continue" && request->body.empty())
            channel.write("HTTP/1.1 100 Continue\r\n\r\n");
        const std::size_t wanted = contentLength(*request);
        char buffer[4096];
        while (request->body.size() < wanted) {
            const long n = channel.read(buffer, sizeof buffer);
            if (n <= 0) return false;
            request->body.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    Handler handler;
    bool tls;
    // Null for plain transport, which tells Channel to skip TLS.
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
    int listenFd = -1;
    // Written before the thread starts and not changed afterwards, so it is read without the lock.
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<RawRequest> requests;
    std::thread thread;
};

RawHttpServer::RawHttpServer(Transport transport, Handler handler)
    : impl_(std::make_unique<Impl>(transport, std::move(handler))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
RawHttpServer::~RawHttpServer() = default;

int RawHttpServer::port() const { return impl_->port; }

std::string RawHttpServer::url(const std::string& path) const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Returns a copy made under the lock, so the caller can walk it while the server records more.
std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace viro::test
