/*
 * Connects to the D-Bus session bus over a Unix socket, logs in, and exchanges calls and replies
 * for several threads at once. An address is parsed into endpoints, the first that accepts a
 * connection is authenticated, and only then does the caller get the connection. send() registers
 * a serial and writes the call; await() returns the reply to that serial. No thread is kept for
 * reading: one waiting caller reads for all the others. writeMutex_ keeps messages whole on the
 * wire, mutex_ guards the bookkeeping, and broken_ records a failure that ends the connection for
 * everyone.
 */
#include "platform/dbus_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace viro::platform::dbus {
namespace {

using Kind = ConnectionError::Kind;

// The handshake's lines are short; a peer that sends more is no bus.
constexpr std::size_t kMaxAuthLine = 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

// poll()'s time-out for what is left until the deadline: rounded up, so a
// wait never ends a little before it, and 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
    // With 0.3 ms left this gives 1, not 0, which would make the callers poll in a busy loop. The
    // cap of one day keeps a distant deadline within an int; waitFor() simply polls again when it
    // is reached.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 24 * 3600 * 1000));
}

// Waits for the socket to be ready for `events`; false when the deadline
// passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int timeout = millisecondsUntil(deadline);
        const int ready = ::poll(&p, 1, timeout);
        // Also true when the socket has failed or the peer hung up; the send or recv that follows
        // then reports the error.
        if (ready > 0) return true;
        if (ready == 0) {
            // A poll can end at the one-day cap with the deadline still ahead, so only the clock
            // decides whether time is up.
            if (timeout == 0 || Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) throw ConnectionError(Kind::Closed, std::string("poll failed: ") + std::strerror(errno));
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must lie inside the text: "%2f" passes and becomes 2 * 16 + 15 = 47, a
        // slash, while "%2" at the end is refused.
        if (i + 2 >= value.size() || hexDigit(value[i + 1]) < 0 || hexDigit(value[i + 2]) < 0)
            throw ConnectionError(Kind::NoBus, "the bus address has a bad %-escape");
        const int high = hexDigit(value[i + 1]);
        const int low = hexDigit(value[i + 2]);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// A socket connected to the endpoint, or -1.
int connectTo(const Endpoint& endpoint, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is the zero that ends a file's path or the one
    // that starts an abstract name.
    if (endpoint.path.empty() || endpoint.path.size() > sizeof address.sun_path - 1 ||
        (!endpoint.abstract && endpoint.path.find('\0') != std::string::npos))
        return -1;
    std::memcpy(address.sun_path + (endpoint.abstract ? 1 : 0), endpoint.path.data(), endpoint.path.size());
    // The length counts the name and one zero byte, for either kind. An abstract name is not ended
    // by a zero but by this length, so passing the whole structure would make the unused zeros
    // part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            // The socket becomes writable when the connection attempt ends, whether well or badly;
            // SO_ERROR tells which.
            int error = 0;
            socklen_t size = sizeof error;
            if (waitFor(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0)
                return fd;
            break;
        }
        // A full backlog: the bus is busy, not gone. Try again shortly.
        if (errno == EAGAIN && millisecondsUntil(deadline) > 0) {
            ::poll(nullptr, 0, std::min(10, millisecondsUntil(deadline)));
            continue;
        }
        break;
    }
    ::close(fd);
    return -1;
}

}  // namespace

// Takes entries separated by ";", each a transport, ":" and key=value pairs separated by ",". For
// "tcp:host=x;unix:abstract=/tmp/b,guid=1" the result is the one endpoint "/tmp/b", abstract.
// Entries of other transports are still checked for form, so a malformed one makes the whole
// address fail; an address with nothing usable gives an empty list, which open() reports as no
// bus.
std::vector<Endpoint> parseAddress(std::string_view address) {
    std::vector<Endpoint> endpoints;
    while (!address.empty()) {
        const std::size_t semicolon = address.find(';');
        const std::string_view entry = address.substr(0, semicolon);
        address = semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
        if (entry.empty()) continue;
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0)
            throw ConnectionError(Kind::NoBus, "the bus address has an entry without transport");
        const std::string_view transport = entry.substr(0, colon);
        std::string_view pairs = entry.substr(colon + 1);
        std::optional<Endpoint> found;
        while (!pairs.empty()) {
            const std::size_t comma = pairs.find(',');
            const std::string_view pair = pairs.substr(0, comma);
            pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || equals == 0)
                throw ConnectionError(Kind::NoBus, "the bus address has a key without value");
            const std::string_view key = pair.substr(0, equals);
            const std::string value = unescape(pair.substr(equals + 1));
            if (transport != "unix") continue;
            if (key == "path") found = Endpoint{value, false};
            if (key == "abstract") found = Endpoint{value, true};
        }
        // Other transports, and the keys a server listens with, are no place
        // we connect to.
        if (found) endpoints.push_back(std::move(*found));
    }
    return endpoints;
}

std::vector<Endpoint> sessionBusEndpoints() {
    // A set variable decides alone: if its address yields no endpoint, the socket in the runtime
    // folder is not tried.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return parseAddress(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    std::string socket = std::string(runtime) + "/bus";
    if (::access(socket.c_str(), F_OK) != 0) return {};
    return {Endpoint{std::move(socket), false}};
}

// Takes over the socket, which the destructor closes.
Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() { ::close(fd_); }

std::unique_ptr<Connection> Connection::openSessionBus(Clock::time_point deadline) {
    return open(sessionBusEndpoints(), deadline);
}

// Endpoints are tried in order only until one connects; if the handshake there fails, the
// exception leaves and the rest are not tried. The connection owns the socket by then, so it is
// closed on that way out.
std::unique_ptr<Connection> Connection::open(const std::vector<Endpoint>& endpoints, Clock::time_point deadline) {
    if (endpoints.empty()) throw ConnectionError(Kind::NoBus, "there is no session bus");
    for (const Endpoint& endpoint : endpoints) {
        const int fd = connectTo(endpoint, deadline);
        if (fd < 0) continue;
        std::unique_ptr<Connection> connection(new Connection(fd));
        connection->authenticate(deadline);
        return connection;
    }
    // connectTo() returns -1 for a passed deadline as for a refused connection, so the clock is
    // asked which it was. Callers treat a slow bus and no bus differently.
    if (Clock::now() >= deadline) throw ConnectionError(Kind::TimedOut, "the session bus did not answer in time");
    throw ConnectionError(Kind::NoBus, "nothing listens at the session bus address");
}

// Must be called without mutex_ held, since the failure paths lock it, and by one writer at a
// time, or two messages would mix in the stream. A time-out before the first byte leaves the
// connection usable; after that it is marked broken.
void Connection::writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a closed peer into an error code; without it SIGPIPE could end the
        // host app.
        const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd_, POLLOUT, deadline)) continue;
            // Half a message would leave the stream unreadable for the bus.
            if (sent > 0) {
                std::lock_guard lock(mutex_);
                broken_ = ConnectionError(Kind::Closed, "a message to the bus was cut off");
            }
            throw ConnectionError(Kind::TimedOut, "the bus took no more in time");
        }
        std::lock_guard lock(mutex_);
        broken_ = ConnectionError(Kind::Closed, std::string("the bus connection failed: ") + std::strerror(errno));
        throw *broken_;
    }
}

// Runs before open() hands the connection out, so no other thread can see it and the serial and
// awaited_ are used without locks. A peer that hangs up or answers wrongly is reported as NoBus,
// while a time-out stays a time-out.
void Connection::authenticate(Clock::time_point deadline) {
    // Our uid, as decimal text, in hex: whom the bus already knows us to be
    // from the socket's credentials.
    const std::string uid = std::to_string(::geteuid());
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end: one zero and the 14 characters of "AUTH EXTERNAL ". For uid 1000 the hex that
    // follows is "31303030".
    std::string hello("\0AUTH EXTERNAL ", 15);
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : uid) {
        hello += kHex[static_cast<unsigned char>(c) >> 4];
        hello += kHex[static_cast<unsigned char>(c) & 0xf];
    }
    hello += "\r\n";
    try {
        writeAll(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), deadline);
    } catch (const ConnectionError& e) {
        if (e.kind() == Kind::TimedOut) throw;
        throw ConnectionError(Kind::NoBus, std::string("the session bus hung up: ") + e.what());
    }
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
        if (!waitFor(fd_, POLLIN, deadline))
            throw ConnectionError(Kind::TimedOut, "the session bus did not answer in time");
        char chunk[256];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) throw ConnectionError(Kind::NoBus, "the session bus hung up during the handshake");
        line.append(chunk, static_cast<std::size_t>(n));
        if (line.size() > kMaxAuthLine) throw ConnectionError(Kind::NoBus, "the session bus answered oddly");
    }
    if (!line.starts_with("OK ")) throw ConnectionError(Kind::NoBus, "the session bus did not accept us");
    // Nothing follows OK until we begin; anything that did would be a peer
    // that is no bus.
    if (line.find("\r\n") + 2 != line.size()) throw ConnectionError(Kind::NoBus, "the session bus answered oddly");

    // Begin and Hello in one write: the bus reads them in order.
    static const std::string kBegin = "BEGIN\r\n";
    std::vector<std::uint8_t> bytes(kBegin.begin(), kBegin.end());
    const std::uint32_t serial = nextSerial_++;
    const auto hi = encode(
        Message::methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"), serial);
    bytes.insert(bytes.end(), hi.begin(), hi.end());
    // await() refuses a serial that is not listed here, and fileMessages() would drop its reply.
    awaited_.insert(serial);
    try {
        writeAll(bytes.data(), bytes.size(), deadline);
        const Message reply = await(serial, deadline);
        if (reply.type != MessageType::MethodReturn || reply.signature() != "s")
            throw ConnectionError(Kind::NoBus, "the session bus refused us: " + reply.errorText());
        uniqueName_ = reply.body[0].text;
    } catch (const ConnectionError& e) {
        // Closed would suggest a bus that worked and was lost; during the handshake it means there
        // was none to begin with.
        if (e.kind() == Kind::Closed) throw ConnectionError(Kind::NoBus, e.what());
        throw;
    } catch (const MessageError& e) {
        throw ConnectionError(Kind::NoBus, std::string("the session bus answered oddly: ") + e.what());
    }
}

std::uint32_t Connection::send(const Message& call, Clock::time_point deadline) {
    // A call that could not be awaited is not worth the bus's work.
    if (Clock::now() >= deadline) throw ConnectionError(Kind::TimedOut, "no time left to make the call");
    // Held from choosing the serial to the last byte, so calls go out whole and in the order of
    // their serials. It is taken before mutex_, which is held only briefly so that replies can be
    // filed during a slow write.
    std::lock_guard writing(writeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (broken_) throw *broken_;
    }
    const std::uint32_t serial = nextSerial_;
    // Zero is not a valid serial in D-Bus, so the count goes from UINT32_MAX back to 1.
    nextSerial_ = nextSerial_ == UINT32_MAX ? 1 : nextSerial_ + 1;
    const auto bytes = encode(call, serial);
    {
        std::lock_guard lock(mutex_);
        // Listed before the write, because another thread may read the reply before writeAll()
        // returns, and a reply to an unlisted serial is dropped.
        awaited_.insert(serial);
    }
    try {
        writeAll(bytes.data(), bytes.size(), deadline);
    } catch (...) {
        forget(serial);
        throw;
    }
    return serial;
}

// Gives up a call: a reply already filed is discarded and a later one is ignored. Awaiting the
// serial afterwards throws Closed.
void Connection::forget(std::uint32_t serial) {
    std::lock_guard lock(mutex_);
    awaited_.erase(serial);
    replies_.erase(serial);
}

// Each round looks for the reply first and only then at broken_ and the deadline, so a reply that
// has been filed is delivered even if the connection has failed or time is up since. Every way out
// removes the serial, so it can be awaited only once.
Message Connection::await(std::uint32_t serial, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto reply = replies_.find(serial); reply != replies_.end()) {
            const std::vector<std::uint8_t> bytes = std::move(reply->second);
            replies_.erase(reply);
            awaited_.erase(serial);
            // The bytes belong to this caller now, so decoding them, or failing to, holds up
            // nobody else.
            lock.unlock();
            return decode(bytes);
        }
        if (!awaited_.contains(serial)) throw ConnectionError(Kind::Closed, "no call of that serial is awaited");
        if (broken_) {
            awaited_.erase(serial);
            throw *broken_;
        }
        if (Clock::now() >= deadline) {
            awaited_.erase(serial);
            throw ConnectionError(Kind::TimedOut, "no reply in time");
        }
        if (reading_) {
            // Another caller reads; it files our reply too and wakes us.
            filed_.wait_until(lock, deadline);
            continue;
        }
        // From here this caller is the only reader, which is what lets readSome() change inbox_
        // without the lock. The lock is released so that others can send, or wait for their
        // replies, meanwhile.
        reading_ = true;
        lock.unlock();
        std::optional<ConnectionError> failure;
        try {
            readSome(deadline);
        } catch (const ConnectionError& e) {
            failure = e;
        } catch (const std::exception& e) {
            // Any exception has to be caught here: if one left, reading_ would stay set and the
            // other callers would wait for a reader that is gone.
            failure = ConnectionError(Kind::Closed, std::string("reading from the bus failed: ") + e.what());
        }
        lock.lock();
        reading_ = false;
        if (failure) broken_ = failure;
        fileMessages(lock);
        // Wakes all waiters, not one: the bytes may hold replies for several of them, and if this
        // caller leaves with its reply or a time-out, another has to take over the reading.
        filed_.notify_all();
    }
}

void Connection::readSome(Clock::time_point deadline) {
    // Returning with nothing read is no failure; await() checks the deadline itself.
    if (!waitFor(fd_, POLLIN, deadline)) return;
    // Into a buffer of the stack first: the replies are small, and growing
    // the inbox by a whole chunk would touch memory that mostly stays
    // unused.
    std::uint8_t chunk[kReadChunk];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        inbox_.insert(inbox_.end(), chunk, chunk + n);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    throw ConnectionError(Kind::Closed, n == 0 ? "the bus closed the connection"
                                               : std::string("the bus connection failed: ") + std::strerror(errno));
}

// Splits inbox_ into whole messages and files the awaited replies as raw bytes. The unused
// parameter makes the caller show a lock: mutex_ must be held, as replies_, awaited_ and broken_
// are touched.
void Connection::fileMessages(std::unique_lock<std::mutex>&) {
    std::size_t at = 0;
    try {
        // messageSize() needs the first 16 bytes to tell the full length. With 100 bytes in the
        // inbox and a first message of 72, the 28 left are enough to size the next; if that is 80
        // long, the loop stops and the 28 stay for the next read.
        while (inbox_.size() - at >= 16) {
            const std::span<const std::uint8_t> rest(inbox_.data() + at, inbox_.size() - at);
            const std::size_t size = messageSize(rest.first<16>());
            if (rest.size() < size) break;
            const auto bytes = rest.first(size);
            const Message header = decode(bytes, false);
            at += size;
            if ((header.type == MessageType::MethodReturn || header.type == MessageType::Error) && header.replySerial &&
                awaited_.contains(*header.replySerial))
                replies_[*header.replySerial].assign(bytes.begin(), bytes.end());
            // Signals, calls to us and replies nobody awaits any more are
            // no business of ours.
        }
    } catch (const MessageError& e) {
        // Once one message cannot be framed, none after it can be either.
        broken_ = ConnectionError(Kind::Closed, std::string("the bus sent what cannot be read: ") + e.what());
        at = inbox_.size();
    }
    // Removes everything handled in one go; this is why filed replies are copies and not views
    // into the inbox.
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace viro::platform::dbus
