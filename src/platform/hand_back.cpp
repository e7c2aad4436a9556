/*
 * Hands a redirect URL from a newly started process to the app instance that is already running,
 * over a Unix socket in a private folder of the runtime directory. The running instance's Receiver
 * owns a thread that accepts one connection at a time, reads the URL to the end of the stream,
 * answers kTaken and queues the callback on the main queue. The other process calls forward(),
 * which sends the URL, shuts down its writing side and waits for that answer. Both sides derive
 * the path from the application id and check the folder and the peer's user.
 */
#include <viro/hand_back.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/posix_file.hpp"
#include "platform/queue.hpp"
#include "platform/thread_name.hpp"

namespace viro::hand_back {

HandBackError::~HandBackError() = default;

namespace {

using Clock = std::chrono::steady_clock;
using platform::FileDescriptor;

constexpr std::string_view kFolder = "viro-hand-back";
// A redirect URL with a code, an ID token and a state fits many times over.
constexpr std::size_t kMaxURL = 32 * 1024;
// Covers reading the URL and sending the answer together. Connections are served one after
// another, so this also bounds how long a silent client can hold up the next one.
constexpr auto kReadTime = std::chrono::seconds(2);
constexpr std::string_view kTaken = "OK\n";

// The id becomes a file name in the shared folder, so a slash is refused and dots may neither
// lead, trail nor follow each other. At least one dot is required: "org.example.app" passes, while
// "app", ".org.app" and "org..app" do not.
bool isAppId(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.front() == '.' || id.back() == '.' || id.find("..") != id.npos)
        return false;
    if (id.find('.') == std::string_view::npos) return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// A relative value counts as unset, because the path would then depend on the working directory of
// each process and the two sides could miss each other.
std::string runtimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return dir && *dir == '/' ? dir : "";
}

// A folder only this user may enter: made 0700 when missing, refused when
// it is a link, another user's, or open to others.
bool privateFolder(const std::string& path, bool create) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    // lstat, not stat, so a symbolic link is seen as a link and fails the S_ISDIR test even when
    // it leads to a proper folder. A folder that mkdir found already present goes through the same
    // checks.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool toAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating null byte must fit too. Linux has 108 bytes here, so a path of 107
    // characters is the longest accepted; a longer one is refused rather than cut, as a cut path
    // would name another socket.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Rounds down, so less than one millisecond left already counts as expired. It never returns a
// negative number, which poll would take as waiting without end.
int millisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until the peer shuts its side down, at most `limit` bytes, until the
// deadline or until `wake` becomes readable. None when any of those cut it short.
std::optional<std::string> readAll(int fd, std::size_t limit, Clock::time_point deadline, int wake = -1) {
    std::string data;
    while (true) {
        const int left = millisLeft(deadline);
        if (left == 0) return std::nullopt;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // A timeout or an interrupted poll goes back to the top, where the deadline is worked out
        // afresh and decides whether to go on.
        if (::poll(p, wake >= 0 ? 2 : 1, left) <= 0) continue;
        if (wake >= 0 && p[1].revents) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // The end of the stream is what marks the data as complete; there is no length prefix. A
        // peer that sends nothing and shuts down gives an empty string, not none.
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // Checked after each append, so the buffer may briefly exceed the limit by part of one
        // chunk, but a result that is returned never does. Exactly `limit` bytes are accepted.
        if (data.size() > limit) return std::nullopt;
    }
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const int left = millisLeft(deadline);
        if (left == 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, left) <= 0) continue;
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error; otherwise SIGPIPE
        // could end the host process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The kernel supplies these credentials, so the peer cannot claim another user. A failed query
// counts as a mismatch.
bool samePeerUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

// Returns an empty descriptor on failure, which callers recognise by get() being negative. The
// socket is non-blocking, so that the deadline also bounds the wait for the connection.
FileDescriptor connectTo(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address;
    if (!toAddress(path, address)) return FileDescriptor();
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return FileDescriptor();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return FileDescriptor();
        pollfd p{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, millisLeft(deadline)) <= 0 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return FileDescriptor();
    }
    return fd;
}

// Outside Receiver's members: a lambda written in one of them belongs to the
// exported class, and its type information would be exported with it.
void deliver(const std::function<void(const std::string&)>& onURL, std::string url) {
    // The lambda owns copies of the callback and the URL, so it needs nothing of the Receiver by
    // the time the main queue runs it.
    platform::mainQueue().async([onURL, url = std::move(url)] { onURL(url); });
}

}  // namespace

// With a runtime directory of /run/user/1000 and the id org.example.app this gives
// /run/user/1000/viro-hand-back/org.example.app. Empty when either part is unusable; forward()
// relies on that.
std::string socketPath(std::string_view appId) {
    const auto dir = runtimeDir();
    if (dir.empty() || !isAppId(appId)) return {};
    return dir + "/" + std::string(kFolder) + "/" + std::string(appId);
}

struct Receiver::Impl {
    std::string path;
    FileDescriptor socket;
    FileDescriptor wake;
    std::function<void(const std::string&)> onURL;
    std::thread thread;

    void serve() {
        while (true) {
            pollfd p[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so a stop request wins over connections that are still
            // waiting.
            if (p[1].revents) return;
            FileDescriptor connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.get() < 0) continue;
            // The folder already keeps others out; the check on the
            // connection holds even if the folder's mode is changed later.
            if (!samePeerUser(connection.get())) continue;
            const auto deadline = Clock::now() + kReadTime;
            // Passing the wake descriptor lets the destructor interrupt a read at once instead of
            // waiting out kReadTime.
            auto url = readAll(connection.get(), kMaxURL, deadline, wake.get());
            if (!url || url->empty()) continue;
            // The result is ignored on purpose of the flow here: the URL is complete by now and is
            // delivered even when the sender no longer waits for its answer.
            sendAll(connection.get(), kTaken, deadline);
            deliver(onURL, std::move(*url));
        }
    }
};

// Throws HandBackError on each failed step. The destructor does not run for a constructor that
// throws, so the steps after a successful bind remove the socket file themselves.
Receiver::Receiver(std::string_view appId, std::function<void(const std::string& url)> onURL)
    : impl_(std::make_unique<Impl>()) {
    const auto dir = runtimeDir();
    if (dir.empty()) throw HandBackError("hand-back: $XDG_RUNTIME_DIR is not set");
    if (!isAppId(appId)) throw HandBackError("hand-back: the application id must be a reverse-DNS name");
    const std::string folder = dir + "/" + std::string(kFolder);
    if (!privateFolder(folder, true))
        throw HandBackError("hand-back: " + folder + " is not a folder of this user with mode 0700");
    impl_->path = folder + "/" + std::string(appId);
    sockaddr_un address;
    if (!toAddress(impl_->path, address)) throw HandBackError("hand-back: the socket path is too long");
    impl_->socket = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (impl_->socket.get() < 0) throw HandBackError("hand-back: no socket");
    if (::bind(impl_->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EADDRINUSE) throw HandBackError("hand-back: cannot bind " + impl_->path);
        // Left behind by an instance that ended without removing it, or in
        // use by one that still runs.
        if (connectTo(impl_->path, Clock::now() + std::chrono::seconds(1)).get() >= 0)
            throw HandBackError("hand-back: another instance of the app is listening");
        ::unlink(impl_->path.c_str());
        if (::bind(impl_->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw HandBackError("hand-back: cannot bind " + impl_->path);
    }
    if (::listen(impl_->socket.get(), 8) != 0) {
        ::unlink(impl_->path.c_str());
        throw HandBackError("hand-back: cannot listen on " + impl_->path);
    }
    impl_->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl_->wake.get() < 0) {
        ::unlink(impl_->path.c_str());
        throw HandBackError("hand-back: no eventfd");
    }
    // Everything serve() reads is set before the thread starts. The thread holds a plain pointer
    // to Impl, which stays valid because the destructor joins before impl_ is released.
    impl_->onURL = std::move(onURL);
    impl_->thread = std::thread([impl = impl_.get()] {
        platform::nameCurrentThread("viro-handback");
        impl->serve();
    });
}

// The order matters: wake the thread, wait for it, then remove the path. The eventfd is never
// read, so it stays readable and ends both the accept loop and a read in progress.
Receiver::~Receiver() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->wake.get(), &one, sizeof one);
    impl_->thread.join();
    ::unlink(impl_->path.c_str());
}

const std::string& Receiver::socketPath() const { return impl_->path; }

// One deadline covers connecting, sending and waiting for the answer. True means the receiver
// confirmed the whole URL; false can also mean that only the confirmation was lost.
bool forward(std::string_view appId, std::string_view url, std::chrono::milliseconds timeout) {
    const auto path = socketPath(appId);
    if (path.empty() || url.empty() || url.size() > kMaxURL) return false;
    const auto folder = path.substr(0, path.rfind('/'));
    // A folder someone else made could hold someone else's listener.
    if (!privateFolder(folder, false)) return false;
    const auto deadline = Clock::now() + timeout;
    FileDescriptor fd = connectTo(path, deadline);
    if (fd.get() < 0 || !samePeerUser(fd.get())) return false;
    // Shutting down the writing side tells the receiver's readAll that the URL is complete, while
    // the reading side stays open for the answer.
    if (!sendAll(fd.get(), url, deadline) || ::shutdown(fd.get(), SHUT_WR) != 0) return false;
    auto answer = readAll(fd.get(), kTaken.size(), deadline);
    return answer && *answer == kTaken;
}

}  // namespace viro::hand_back
