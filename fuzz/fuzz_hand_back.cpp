// Arbitrary bytes as a hand-back message: a second process of the app sends
// them to the running instance's socket, whose reading must stay within its
// bounds in size and time, answer or close, and keep serving.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <viro/hand_back.hpp>

#include "platform/posix_file.hpp"

namespace {

constexpr const char* kAppId = "org.example.FuzzApp";
std::unique_ptr<viro::hand_back::Receiver> receiver;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/viro-fuzz-hand-back-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    receiver = std::make_unique<viro::hand_back::Receiver>(kAppId, [](const std::string& url) { check(!url.empty()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    viro::platform::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = receiver->socketPath();
    check(path.size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    check(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    // The receiver reads a bounded amount; beyond it the send may fail, which is fine.
    ::send(fd.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
    }
    std::abort();  // the receiver never let go of the connection
}
