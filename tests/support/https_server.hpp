// An HTTPS server on 127.0.0.1 for tests: answers with programmable replies
// and records every request it receives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace viro::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The client's port: requests with the same port came over one connection.
    int remotePort = -1;

    // The first value of a header (case-insensitive name), or "" when absent.
    std::string header(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // When not empty, the body is sent as these chunks, flushed one by one
    // with a short pause between them, instead of `body`.
    std::vector<std::string> chunks;
};

class HttpsServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    enum class Certificate { SignedByTestCa, SelfSigned };

    explicit HttpsServer(Certificate certificate = Certificate::SignedByTestCa);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Registers a handler for a method and exact path; unknown routes get 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    // Adds fields to every reply of a route, in this order (a name may
    // repeat), e.g. {"Location", "https://..."} for a redirect.
    void addReplyHeaders(const std::string& method, const std::string& path,
                         std::vector<std::pair<std::string, std::string>> headers);
    // How many connections are served at once (each kept-alive connection
    // holds a worker); call before start(). The default is 8.
    void setWorkerThreads(std::size_t count);
    // How long an idle kept-alive connection stays open before the server
    // closes it; call before start(). The default is one second, short on
    // purpose: clients must cope with connections the server has closed.
    void setKeepAliveTimeout(std::chrono::seconds timeout);
    // Starts serving on a free port; returns once the server accepts.
    void start();
    void stop();

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A TCP listener that accepts into its backlog but never answers: a peer that
// hangs in the TLS handshake.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int refusedPort();

}  // namespace viro::test
