/*
 * Receives the answer of a browser sign-in on a loopback HTTP address. start() binds the socket
 * and runs serve() on its own thread, which checks who owns each connection and gives accepted
 * ones a worker thread. A worker reads one request and passes it to serveRequest(), which
 * redirects from a one-time start address, sends the page that moves a fragment into the query, or
 * hands the answer to the callback and shows its outcome. Two eventfds steer the accept thread:
 * stop_ ends listening after a final outcome, and wake_ ends everything when close() is called.
 */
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
#include <utility>

#include "core/log_output.hpp"
#include "core/random.hpp"
#include "platform/peer_owner.hpp"
#include "platform/thread_name.hpp"

namespace viro::platform {
namespace {

// A browser's request line and headers fit easily; anything longer is not a
// browser delivering an answer.
constexpr std::size_t kMaxRequest = 16 * 1024;
// Per connection: a client that opens a connection and sends nothing must not
// keep the answer from arriving for long.
constexpr auto kRequestTime = std::chrono::seconds(3);

// Idle connections of this user beyond this many are dropped at once; the
// browser needs one or two.
constexpr std::size_t kMaxConnections = 8;
// Sending a page must not hang on a client that reads nothing.
constexpr auto kSendTime = std::chrono::seconds(3);
// Refusals are sent from the accept thread itself, so this is much shorter than kSendTime: a
// refused client that reads nothing must not hold up the browser's connection.
constexpr auto kRefusalSendTime = std::chrono::milliseconds(200);
// For the outcome pages, which carry an inline style block and no script. The relay page needs its
// script and is sent with a policy of its own.
constexpr std::string_view kPagePolicy = "default-src 'none'; style-src 'unsafe-inline'";

// Hybrid-flow answers travel in the fragment, which stays in the browser; the
// page hands it back in the query of the same path.
constexpr std::string_view kRelayPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign-in</title></head><body>"
    "<p id=\"m\">Completing the sign-in&hellip;</p>"
    "<script>if(location.hash.length>1){location.replace(location.pathname+'?'+location.hash.slice(1));}"
    "else{document.getElementById('m').textContent='No sign-in answer arrived. You can close this window.';}"
    "</script><noscript><p>The sign-in needs JavaScript to finish in this window.</p></noscript></body></html>";

// The same body answers each refusal, whatever the reason, so a client cannot tell a wrong path
// from a wrong host or an unwelcome owner.
constexpr std::string_view kNotFoundPage = "Not found\n";

// Needed beside from_chars, which stops at the first character that is not a digit and would read
// "80x" as 80. Empty input is not a number.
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

// Also drops a carriage return at the end, but not one at the front.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of a header field, none when it is missing.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
    // Starting at the first line break skips the request line, which therefore is never taken for
    // a field. In "GET / HTTP/1.1\r\nHost: a" the search begins at "Host".
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const auto colon = line.find(':');
        // The first field of that name wins and later duplicates are not looked at. The name must
        // touch the colon: "Host : a" does not match "Host".
        if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), name))
            return trim(line.substr(colon + 1));
        // The last line has no line break after it, as the caller cuts the head before the blank
        // line. `end` is then npos, which ends the loop.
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
        // A timeout or a signal leads back to the deadline check above, so the total wait stays
        // bounded however often poll returns early.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // MSG_NOSIGNAL keeps a browser that closed its window early from raising SIGPIPE in the
        // host process. A short write is normal; the loop sends the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Builds the whole response in one string. An empty policy or location leaves its header out. The
// values are written as they are, so callers must pass text without line breaks.
void respond(int fd, std::string_view status, std::string_view type, std::string_view body, std::string_view policy,
             std::chrono::steady_clock::time_point deadline, std::string_view location = {}) {
    std::string out = "HTTP/1.1 ";
    out += status;
    if (!location.empty()) {
        out += "\r\nLocation: ";
        out += location;
    }
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    // The address of an answer carries the sign-in's code or tokens, so the page must neither be
    // stored nor pass its address on as a referrer.
    out += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff";
    if (!policy.empty()) {
        out += "\r\nContent-Security-Policy: ";
        out += policy;
    }
    // Each connection serves a single request, and the worker ends after it.
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    sendAll(fd, out, deadline);
}


// Works character by character in one pass, so an ampersand it has written is not escaped again:
// "A&B <x>" becomes "A&amp;B &lt;x&gt;". The quotes are covered too, which makes the result usable
// inside attributes.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool isLoopbackHost(std::string_view host) {
    if (equalsNoCase(host, "localhost") || host == "[::1]") return true;
    // 127.0.0.0/8, written as four numbers
    if (!host.starts_with("127.")) return false;
    // Only digits and dots may occur, with exactly three dots. That keeps out names such as
    // "127.0.0.1.example.com", which start the same way but can resolve anywhere.
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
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
        // `slash` counts from the colon, so in ":8080/cb" it is 5 and the port has 4 characters.
        // Without a slash the port runs to the end.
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
    // "//host/..." in the relay page's location.pathname would send the
    // answer to another host.
    if (uri.starts_with("//")) return std::nullopt;
    // Spaces and control characters would break the request line or a header. Browsers treat a
    // backslash like a slash, so "/\host" would have the effect of the "//" refused above.
    for (char c : uri)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    r.path = std::string(uri);
    return r;
}

bool looksLikeLoopbackRedirect(std::string_view uri) {
    constexpr std::string_view scheme = "http://";
    if (uri.size() <= scheme.size() || !equalsNoCase(uri.substr(0, scheme.size()), scheme)) return false;
    uri.remove_prefix(scheme.size());
    const auto end = uri.find_first_of("/?#");
    auto authority = uri.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (authority.starts_with("[")) {
        // Keeps the brackets and drops the port, since an IPv6 address has colons of its own.
        // Without a closing bracket, npos + 1 wraps to 0 and the host is empty, which is not
        // loopback.
        host = authority.substr(0, authority.find(']') + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
    }
    return isLoopbackHost(host);
}

std::string answerPage(AnswerOutcome outcome, std::string_view appName) {
    // Escaped once here, before it goes into any title or text. The other parts of the page are
    // fixed strings, so nothing else needs escaping.
    const std::string app = htmlEscape(appName.empty() ? std::string_view("the app") : appName);
    std::string title;
    std::string text;
    switch (outcome) {
        case AnswerOutcome::SignedIn:
            title = "Signed in to " + app;
            text = "You are signed in to " + app + ". You can close this window.";
            break;
        case AnswerOutcome::Refused:
            title = "Sign-in refused";
            text = "The sign-in to " + app + " was refused by the provider. Return to " + app +
                   " and start the sign-in again.";
            break;
        case AnswerOutcome::Failed:
            title = "Sign-in not completed";
            text = app + " could not complete the sign-in with the provider. Check the network connection, "
                   "return to " + app + " and start the sign-in again.";
            break;
        case AnswerOutcome::Expired:
            title = "Sign-in expired";
            text = "This sign-in to " + app + " took too long and has expired. Return to " + app +
                   " and start the sign-in again.";
            break;
        case AnswerOutcome::Cancelled:
            title = "Sign-in cancelled";
            text = "This sign-in was cancelled in " + app + ". Start it again there if you want to sign in.";
            break;
        case AnswerOutcome::Superseded:
            title = "Another sign-in started";
            text = "A newer sign-in to " + app + " was started, which replaces this one. Finish the newer one, "
                   "or start the sign-in again in " + app + ".";
            break;
        case AnswerOutcome::AlreadyUsed:
            title = "Sign-in already completed";
            text = "This sign-in answer has already been taken by " + app + ". You can close this window.";
            break;
        // Plain text instead of HTML, so it must not be sent as a page. serveRequest() answers
        // this outcome with a 404 before it would call this function.
        case AnswerOutcome::NotAnswer:
            return std::string(kNotFoundPage);
    }
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>body{font-family:sans-serif;margin:3em auto;max-width:32em;text-align:center}</style>"
           "</head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>";
}

// Takes the head without its closing blank line. The target is what lies between the first and the
// last space, so "GET /cb?code=1 HTTP/1.1" gives "/cb?code=1". A line with fewer than two spaces
// gives none; the protocol version is not examined, and a missing Host is left for the caller to
// judge.
std::optional<LoopbackRequest> parseLoopbackRequest(std::string_view head) {
    const auto line = head.substr(0, head.find("\r\n"));
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
    LoopbackRequest request;
    request.method = line.substr(0, firstSpace);
    request.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.host = header(head, "Host");
    return request;
}

// Makes a fresh one-time address that redirects to `target`, replacing one armed earlier. The
// caller opens the returned URL in place of the target, so the target itself need not appear in a
// command line.
std::string LoopbackListener::StartAddress::arm(const std::string& origin, std::string target) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string path = "/start-";
    // 32 characters out of 36 give about 165 bits, so the path cannot be found by trying.
    for (int i = 0; i < 32; ++i) path += kDigits[core::uniformRandom(36)];
    std::lock_guard lock(mutex_);
    path_ = path;
    target_ = std::move(target);
    return origin + path;
}

// After this, take() finds no path and the address answers 404. The lock is needed because worker
// threads call take() at the same time.
void LoopbackListener::StartAddress::disarm() {
    std::lock_guard lock(mutex_);
    path_.clear();
    target_.clear();
}

// Comparing and clearing happen under one lock, so of two simultaneous requests for the address
// only one gets the target. The check for an empty path_ keeps an unarmed address from matching an
// empty request path.
std::optional<std::string> LoopbackListener::StartAddress::take(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (path_.empty() || path != path_) return std::nullopt;
    path_.clear();
    return std::exchange(target_, {});
}

// Returns nullptr when any socket step fails; the descriptors opened so far are released by their
// owners. Listening has begun by the time this returns, so the browser may be opened at once.
std::unique_ptr<LoopbackListener> LoopbackListener::start(const LoopbackRedirect& redirect, Answer onAnswer,
                                                          std::string appName, PeerOwner peerOwner) {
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
        // bind takes the length of the address actually used, not that of sockaddr_storage.
        // getsockname reuses the variable below as the room it may fill.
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
    if (::listen(socket.get(), 16) != 0) return nullptr;
    // With port 0 the kernel picks a free port at bind, and this is the only way to learn it. With
    // a fixed port it gives back the same number.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return nullptr;
    const std::uint16_t port = ntohs(redirect.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Neither eventfd is ever read, so once written they stay readable. This lets a single write
    // to wake reach the accept thread and all workers.
    FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    FileDescriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0 || stop.get() < 0) return nullptr;
    if (!peerOwner) peerOwner = loopbackPeerOwner;
    std::unique_ptr<LoopbackListener> listener(new LoopbackListener(redirect, std::move(socket), std::move(wake),
                                                                    std::move(stop), port, std::move(onAnswer),
                                                                    std::move(appName), std::move(peerOwner)));
    // Started only after the constructor has finished, so serve() sees every member set. The plain
    // pointer stays valid because close(), which the destructor calls, joins the thread.
    listener->thread_ = std::thread([l = listener.get()] { l->serve(); });
    return listener;
}

LoopbackListener::LoopbackListener(LoopbackRedirect redirect, FileDescriptor socket, FileDescriptor wake,
                                   FileDescriptor stop, std::uint16_t port, Answer onAnswer, std::string appName,
                                   PeerOwner peerOwner)
    : redirect_(std::move(redirect)), socket_(std::move(socket)), wake_(std::move(wake)), stop_(std::move(stop)),
      port_(port), onAnswer_(std::move(onAnswer)), appName_(std::move(appName)), peerOwner_(std::move(peerOwner)) {
    authority_ = (redirect_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
    redirectURI_ = "http://" + authority_ + redirect_.path;
}

LoopbackListener::~LoopbackListener() { close(); }

// May be called again, as the destructor does; the second call finds no joinable thread and
// returns. It must not be called from onAnswer_, which runs on a worker thread that this function
// waits for.
void LoopbackListener::close() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    // The accept thread goes first, since it is the one that adds and reaps workers. Once it has
    // ended, workers_ can be used here without a lock.
    thread_.join();
    // The wake-up stays set, so every connection still being served ends at
    // its next wait.
    for (auto& worker : workers_) worker.thread.join();
    workers_.clear();
    // Last, because workers may shut the socket down until they have ended.
    socket_.close();
}

// Runs only on the accept thread, which is why workers_ needs no lock. `finished` is set as the
// last step of a worker, so the join here hardly waits.
void LoopbackListener::reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished.load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void LoopbackListener::serve() {
    nameCurrentThread("viro-loopback");
    bool listening = true;
    while (true) {
        // wake_ comes first because after the stop only the first entry is polled. The shut-down
        // socket would otherwise report an event on each pass and keep the loop spinning.
        pollfd p[3] = {{wake_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        // Reaping needs no prompt wake-up; a second's delay keeps few threads around.
        const int ready = ::poll(p, listening ? 3 : 1, 1000);
        reapFinished();
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Leaves the workers to close(), which joins them after this thread.
        if (p[0].revents) return;
        if (listening && p[1].revents) {
            // Later requests, replays included, find nobody listening. Shut
            // down, not closed: connections still being served read the
            // descriptor, and a closed number could be reused meanwhile; it
            // is closed once they have ended.
            ::shutdown(socket_.get(), SHUT_RDWR);
            // The thread stays to reap the workers that are still sending their pages, until
            // close() wakes it.
            listening = false;
            continue;
        }
        if (!listening || !p[2].revents) continue;
        FileDescriptor connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() < 0) continue;
        // Asked before anything is read, so a process of another user learns nothing from the
        // reply, not even whether its path was right.
        const auto owner = peerOwner_(connection.get());
        if (!owner || *owner != ::geteuid()) {
            // Another user's process (or one nobody can name) may have read
            // the request from a process list: it gets nothing to work with.
            logOutput(LogLevel::warning,
                      "Sign-in listener: refused a request from " +
                          (owner ? "another user's process (uid " + std::to_string(*owner) + ")"
                                 : std::string("a process whose owner is unknown")) +
                          "\n");
            respond(connection.get(), "404 Not Found", "text/plain", kNotFoundPage, "",
                    std::chrono::steady_clock::now() + kRefusalSendTime);
            continue;
        }
        if (workers_.size() >= kMaxConnections) continue;  // closed unanswered
        // The worker's thread keeps a reference to this element, so workers_ must be a container
        // whose elements stay in place while others are added or erased.
        auto& worker = workers_.emplace_back();
        worker.thread = std::thread([this, &worker, fd = std::make_shared<FileDescriptor>(std::move(connection))] {
            serveConnection(fd->get());
            // Must remain the last access to the element: once it is set, the accept thread may
            // join and erase it.
            worker.finished = true;
        });
    }
}

// Reads up to the blank line that ends the headers and no further, as a GET has no body of
// interest. A client that is too slow, sends too much or hangs up is dropped without a reply.
void LoopbackListener::serveConnection(int connection) {
    nameCurrentThread("viro-loopback");
    const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || request.size() >= kMaxRequest) return;
        pollfd p[2] = {{connection, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        if (p[1].revents) return;
        char buffer[2048];
        // Never asks for more than the room left, so a request cannot grow past kMaxRequest. One
        // that fills it exactly is still served if it ends with the blank line, since the loop
        // condition is tested first.
        const ssize_t n = ::recv(connection, buffer, std::min(sizeof buffer, kMaxRequest - request.size()), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // The accept thread owns the listening state, so the worker only signals it. By now the final
    // page has been sent.
    if (serveRequest(connection, request)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    }
}

// Returns true only when the sign-in has reached a final outcome and listening should end. The
// request must contain the blank line, which serveConnection() ensures.
bool LoopbackListener::serveRequest(int connection, const std::string& request) {
    const std::string_view head(request.data(), request.find("\r\n\r\n"));
    const auto sendDeadline = [] { return std::chrono::steady_clock::now() + kSendTime; };
    const auto notFound = [&] {
        respond(connection, "404 Not Found", "text/plain", kNotFoundPage, "", sendDeadline());
        return false;
    };
    const auto parsed = parseLoopbackRequest(head);
    if (!parsed || parsed->method != "GET") return notFound();
    // A page elsewhere that makes the browser send requests here under a
    // name of its own does not name this address.
    if (!parsed->host || !equalsNoCase(*parsed->host, authority_)) return notFound();
    const auto target = parsed->target;
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    // Any other path can only be the one-time start address, which never has a query. take() uses
    // it up, so reloading it gives a 404.
    if (path != redirect_.path) {
        if (question != std::string_view::npos) return notFound();
        if (auto next = start_->take(path)) {
            respond(connection, "302 Found", "text/plain", "", "", sendDeadline(), *next);
            return false;
        }
        return notFound();
    }
    // Browsers do not send the fragment, so an answer in it arrives here as a request without a
    // query. The relay page then loads the same path with "?" and the fragment's text, which comes
    // back as a new connection and takes the branch below.
    if (question == std::string_view::npos || question + 1 == target.size()) {
        respond(connection, "200 OK", "text/html; charset=utf-8", kRelayPage,
                "default-src 'none'; script-src 'unsafe-inline'", sendDeadline());
        return false;
    }
    const AnswerOutcome outcome = onAnswer_("http://" + authority_ + std::string(target));
    if (outcome == AnswerOutcome::NotAnswer) return notFound();
    // Expired, Cancelled and Superseded are not listed: their page is shown, but the listener goes
    // on accepting requests.
    const bool ended = outcome == AnswerOutcome::SignedIn || outcome == AnswerOutcome::Refused ||
                       outcome == AnswerOutcome::Failed || outcome == AnswerOutcome::AlreadyUsed;
    // Before the page goes out: once the browser has it, a reload or replay
    // already finds nobody listening. (Shut down, not closed: the serving
    // thread still polls the descriptor.)
    if (ended) ::shutdown(socket_.get(), SHUT_RDWR);
    respond(connection, "200 OK", "text/html; charset=utf-8", answerPage(outcome, appName_), kPagePolicy,
            sendDeadline());
    return ended;
}

}  // namespace viro::platform
