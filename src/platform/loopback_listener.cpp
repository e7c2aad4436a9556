#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>

namespace viro::platform {
namespace {

// A browser's request line and headers fit easily; anything longer is not a
// browser delivering an answer.
constexpr std::size_t kMaxRequest = 16 * 1024;
// Per connection: a client that opens a connection and sends nothing must not
// keep the answer from arriving for long.
constexpr auto kRequestTime = std::chrono::seconds(3);

constexpr std::string_view kClosePage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign-in</title>"
    "<style>body{font-family:sans-serif;margin:3em auto;max-width:32em;text-align:center}</style></head>"
    "<body><h1>Sign-in answer received</h1><p>You can close this window.</p></body></html>";

// Hybrid-flow answers travel in the fragment, which stays in the browser; the
// page hands it back in the query of the same path.
constexpr std::string_view kRelayPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign-in</title></head><body>"
    "<p id=\"m\">Completing the sign-in&hellip;</p>"
    "<script>if(location.hash.length>1){location.replace(location.pathname+'?'+location.hash.slice(1));}"
    "else{document.getElementById('m').textContent='No sign-in answer arrived. You can close this window.';}"
    "</script><noscript><p>The sign-in needs JavaScript to finish in this window.</p></noscript></body></html>";

constexpr std::string_view kNotFoundPage = "Not found\n";

bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of a header field, none when it is missing.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), name))
            return trim(line.substr(colon + 1));
        at = end;
    }
    return std::nullopt;
}

void sendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void respond(int fd, std::string_view status, std::string_view type, std::string_view body, std::string_view policy,
             std::chrono::steady_clock::time_point deadline) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff";
    if (!policy.empty()) {
        out += "\r\nContent-Security-Policy: ";
        out += policy;
    }
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    sendAll(fd, out, deadline);
}

}  // namespace

std::optional<LoopbackRedirect> parseLoopbackRedirect(std::string_view uri) {
    constexpr std::string_view scheme = "http://";
    if (uri.size() <= scheme.size() || !equalsNoCase(uri.substr(0, scheme.size()), scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    LoopbackRedirect r;
    if (uri.starts_with("127.0.0.1")) {
        uri.remove_prefix(9);
    } else if (uri.starts_with("[::1]")) {
        r.ipv6 = true;
        uri.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    if (uri.starts_with(":")) {
        const auto slash = uri.find('/');
        const auto port = uri.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
        unsigned value = 0;
        if (port.size() > 5 || !isDigits(port) ||
            std::from_chars(port.data(), port.data() + port.size(), value).ec != std::errc{} || value > 65535)
            return std::nullopt;
        r.port = static_cast<std::uint16_t>(value);
        uri.remove_prefix(1 + port.size());
    }
    if (uri.empty()) uri = "/";
    if (uri.front() != '/' || uri.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    for (char c : uri)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    r.path = std::string(uri);
    return r;
}

std::unique_ptr<LoopbackListener> LoopbackListener::start(const LoopbackRedirect& redirect, Answer onAnswer) {
    const int family = redirect.ipv6 ? AF_INET6 : AF_INET;
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return nullptr;
    sockaddr_storage address{};
    socklen_t length;
    if (redirect.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(redirect.port);
        length = sizeof *a;
        const int only = 1;
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(redirect.port);
        length = sizeof *a;
    }
    // The closed connections of an earlier login linger in TIME_WAIT; a
    // fixed port must still be usable for the next one. (On Linux this never
    // lets two sockets listen on one port.)
    const int reuse = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return nullptr;
    if (::listen(socket.get(), 8) != 0) return nullptr;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return nullptr;
    const std::uint16_t port = ntohs(redirect.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return nullptr;
    std::unique_ptr<LoopbackListener> listener(
        new LoopbackListener(redirect, std::move(socket), std::move(wake), port, std::move(onAnswer)));
    listener->thread_ = std::thread([l = listener.get()] { l->serve(); });
    return listener;
}

LoopbackListener::LoopbackListener(LoopbackRedirect redirect, FileDescriptor socket, FileDescriptor wake,
                                   std::uint16_t port, Answer onAnswer)
    : redirect_(std::move(redirect)), socket_(std::move(socket)), wake_(std::move(wake)), port_(port),
      onAnswer_(std::move(onAnswer)) {
    authority_ = (redirect_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
    redirectURI_ = "http://" + authority_ + redirect_.path;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    socket_.close();
}

void LoopbackListener::serve() {
    while (true) {
        pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        FileDescriptor connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() < 0) continue;
        if (serveOne(connection.get())) {
            // Later requests, replays included, find nobody listening.
            socket_.close();
            return;
        }
    }
}

bool LoopbackListener::serveOne(int connection) {
    const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || request.size() >= kMaxRequest) return false;
        pollfd p[2] = {{connection, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        if (p[1].revents) return false;
        char buffer[2048];
        const ssize_t n = ::recv(connection, buffer, std::min(sizeof buffer, kMaxRequest - request.size()), 0);
        if (n <= 0) return false;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string_view head(request.data(), request.find("\r\n\r\n"));
    const auto lineEnd = head.find("\r\n");
    const auto line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    const auto notFound = [&] { respond(connection, "404 Not Found", "text/plain", kNotFoundPage, "", deadline); };
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace || line.substr(0, firstSpace) != "GET") {
        notFound();
        return false;
    }
    const auto target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const auto host = header(head, "Host");
    // A page elsewhere that makes the browser send requests here under a
    // name of its own does not name this address.
    if (!host || !equalsNoCase(*host, authority_)) {
        notFound();
        return false;
    }
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    if (path != redirect_.path) {
        notFound();
        return false;
    }
    if (question == std::string_view::npos || question + 1 == target.size()) {
        respond(connection, "200 OK", "text/html; charset=utf-8", kRelayPage,
                "default-src 'none'; script-src 'unsafe-inline'", deadline);
        return false;
    }
    const std::string url = "http://" + authority_ + std::string(target);
    if (!onAnswer_(url)) {
        notFound();
        return false;
    }
    respond(connection, "200 OK", "text/html; charset=utf-8", kClosePage, "default-src 'none'; style-src 'unsafe-inline'",
            deadline);
    return true;
}

}  // namespace viro::platform
