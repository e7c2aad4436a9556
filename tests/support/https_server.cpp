/*
 * Runs an HTTPS server on the loopback interface in a thread of its own and answers from routes
 * the test registers. Catch-all patterns send requests to Impl::serve(), which records them, looks
 * up the handler by exact method and path, and turns its Reply into a plain or chunked response.
 * Impl's mutex guards the recorded requests and the route tables, so tests can read and change
 * them while the server runs. Two helpers at the end provide ports that accept but never answer,
 * or refuse.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "support/test_ca.hpp"

namespace viro::test {

std::string RecordedRequest::header(const std::string& name) const {
    // Header names are compared without regard to case, as HTTP requires; with repeated headers
    // the first one recorded wins.
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

std::size_t RecordedRequest::headerCount(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) n += strcasecmp(key.c_str(), name.c_str()) == 0;
    return n;
}

struct HttpsServer::Impl {
    explicit Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}

    httplib::SSLServer server;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> routeHeaders;

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded{req.method, req.path, req.body, {}};
        for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
        // Requests that came over the same connection show the same port, so a test can tell
        // whether a client reused it.
        recorded.remotePort = req.remote_port;
        Handler handler;
        std::vector<std::pair<std::string, std::string>> extraHeaders;
        {
            std::lock_guard lock(mutex);
            // Recorded before the route lookup, so requests answered with 404 are kept too.
            requests.push_back(recorded);
            auto it = routes.find({req.method, req.path});
            if (it != routes.end()) handler = it->second;
            auto headers = routeHeaders.find({req.method, req.path});
            if (headers != routeHeaders.end()) extraHeaders = headers->second;
        }
        if (!handler) {
            res.status = 404;
            return;
        }
        // Runs on the copy of the handler with the mutex released, so a slow handler does not
        // block other requests and may itself call on() or requests().
        Reply reply = handler(recorded);
        res.status = reply.status;
        // The headers are a multimap, so a name registered twice is sent twice.
        for (const auto& [name, value] : extraHeaders) res.headers.emplace(name, value);
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.contentType.c_str());
            return;
        }
        // httplib passes the byte offset reached so far, not a chunk number.
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
        // The provider runs after serve() has returned, so the pieces and the position are shared
        // with the lambda instead of living on this stack.
        auto next = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(reply.contentType.c_str(),
                                         [chunks, next](std::size_t, httplib::DataSink& sink) {
                                             if (*next >= chunks->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             const auto& piece = (*chunks)[(*next)++];
                                             // Pauses before each piece so that the client tends
                                             // to receive them separately rather than in one read.
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             return sink.write(piece.data(), piece.size());
                                         });
    }
};

HttpsServer::HttpsServer(Certificate certificate) {
    const auto& ca = TestCa::shared();
    const bool signedByCa = certificate == Certificate::SignedByTestCa;
    impl_ = std::make_unique<Impl>(signedByCa ? ca.serverCertFile() : ca.rogueCertFile(),
                                   signedByCa ? ca.serverKeyFile() : ca.rogueKeyFile());
    if (!impl_->server.is_valid()) throw std::runtime_error("test HTTPS server: bad certificate or key");
    impl_->server.set_keep_alive_timeout(1);
    impl_->server.set_keep_alive_max_count(10000);
    impl_->server.set_tcp_nodelay(true);
    // Captures this, so the object must stay at its address while the server can take requests.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
    impl_->server.Get(".*", dispatch);
    impl_->server.Post(".*", dispatch);
    impl_->server.Put(".*", dispatch);
    impl_->server.Delete(".*", dispatch);
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

void HttpsServer::addReplyHeaders(const std::string& method, const std::string& path,
                                  std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->routeHeaders[{method, path}];
    list.insert(list.end(), headers.begin(), headers.end());
}

void HttpsServer::setWorkerThreads(std::size_t count) {
    // httplib calls this factory when it begins to listen and owns the pool it returns, so the
    // count has to be set before start().
    impl_->server.new_task_queue = [count] { return new httplib::ThreadPool(count); };
}

void HttpsServer::setKeepAliveTimeout(std::chrono::seconds timeout) {
    impl_->server.set_keep_alive_timeout(static_cast<time_t>(timeout.count()));
}

void HttpsServer::start() {
    // Binding here rather than in the thread makes the port known, and a failure throwable, before
    // start() returns.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Waits at most about a second (500 times 2 ms) for the thread to begin listening, then
    // returns either way.
    for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpsServer::stop() {
    // After a join the thread is no longer joinable, so a second call, such as the destructor's
    // after an explicit stop(), does nothing.
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void HttpsServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

namespace {

int boundSocket(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, which lets the kernel pick a free one; getsockname() reads back
    // its choice.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

SilentServer::SilentServer() {
    fd_ = boundSocket(&port_);
    // Nothing calls accept(): the kernel completes the TCP connection from the backlog, so a
    // client connects and then waits for a TLS answer that never comes.
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
}

SilentServer::~SilentServer() { ::close(fd_); }

// Binds a port to learn a free number and closes it without listening, so connections to it are
// refused as long as no other process takes it.
int refusedPort() {
    int port = 0;
    ::close(boundSocket(&port));
    return port;
}

}  // namespace viro::test
