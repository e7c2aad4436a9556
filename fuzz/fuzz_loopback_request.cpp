// Arbitrary bytes as a request to the loopback sign-in listener: its request
// reading (request line, Host field, target), its routing (answer path,
// relay page, one-time start address, 404) and the parsing of redirect URIs.
// Each input is parsed directly and also sent over a real loopback
// connection to a running listener, which must answer within its bounds and
// never hand anything but a GET on its path to the answer callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/loopback_listener.hpp"
#include "platform/posix_file.hpp"

namespace {

using viro::platform::AnswerOutcome;
using viro::platform::LoopbackListener;

void check(bool condition, const char* what = "a check") {
    if (condition) return;
    // Says which: a network leg can fail in ways its input alone does not
    // reproduce.
    std::fprintf(stderr, "fuzz_loopback_request: %s failed (errno %d)\n", what, errno);
    std::abort();
}

std::unique_ptr<LoopbackListener> listener;

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void sendOver(std::string_view bytes) {
    viro::platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Thousands of connections a second leave as many closed ones waiting
    // out their time: spread over many loopback source addresses, they do
    // not use up the ports one address has.
    static std::uint32_t round = 0;
    ++round;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F010000u | ((round / 250) % 250) << 8 | (round % 250 + 1));
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener->port());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Still no port left: this machine's limit, not the listener's.
        if (errno == EADDRNOTAVAIL) return;
        // A source port whose last connection the listener's side still
        // holds in TIME_WAIT costs the handshake a retransmission (a second
        // or more), and libFuzzer's timer signal may interrupt the wait; the
        // handshake goes on regardless, so wait for it here.
        check(errno == EINTR, "connecting to the listener");
        pollfd p{fd.get(), POLLOUT, 0};
        int rc;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((rc = ::poll(&p, 1, 100)) <= 0 && std::chrono::steady_clock::now() < until)
            check(rc == 0 || errno == EINTR, "waiting for the connection");
        int error = 0;
        socklen_t length = sizeof error;
        check(rc > 0 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0,
              "waiting for the connection");
        if (error == EADDRNOTAVAIL) return;
        errno = error;
        check(error == 0, "the interrupted connection");
    }
    ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        answer.append(buffer, static_cast<std::size_t>(n));
        check(answer.size() < 64 * 1024, "the answer's size");
    }
    check(false, "waiting for the listener to let go of the connection");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    listener = LoopbackListener::start(
        *viro::platform::parseLoopbackRedirect("http://127.0.0.1/cb"),
        [](const std::string& url) {
            // Only requests on the answer path with parameters get here.
            check(url.rfind("http://127.0.0.1:", 0) == 0 && url.find("/cb?") != std::string::npos);
            // Outcomes that keep the listener serving.
            return url.size() % 2 ? AnswerOutcome::NotAnswer : AnswerOutcome::Expired;
        },
        "Fuzz <App>");
    if (!listener) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = viro::platform::parseLoopbackRequest(text)) {
        check(request->method.size() + request->target.size() < size);
        check(request->method.find(' ') == std::string_view::npos);
    }
    if (auto redirect = viro::platform::parseLoopbackRedirect(text)) {
        check(redirect->path.starts_with("/") && !redirect->path.starts_with("//"));
        check(viro::platform::looksLikeLoopbackRedirect(text));
    }
    // The seeds name the listener as 127.0.0.1:8000 and its start address as
    // /start-abc; the real port and address replace them.
    std::string bytes(text);
    replaceAll(bytes, "127.0.0.1:8000", "127.0.0.1:" + std::to_string(listener->port()));
    if (size % 3 == 0) {
        const auto start = listener->startAddress()->arm(listener->origin(), "https://login.test/authorize");
        replaceAll(bytes, "/start-abc", start.substr(listener->origin().size()));
    }
    sendOver(bytes);
    return 0;
}
