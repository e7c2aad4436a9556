// A connection of our own to the session bus: a socket, the handshake, and
// method calls whose replies are matched to them by serial. Everything runs
// on the calling thread, and every wait is bounded by the deadline the
// caller gives: no thread, no main loop, no library beyond libc. Several
// calls may be in flight at once, from one thread (send several, then await
// each) or from several; signals and replies nobody awaits are skipped.
// Internal: nothing here is exported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbus_message.hpp"

namespace viro::platform::dbus {

using Clock = std::chrono::steady_clock;

// Why a connection or a call failed (an error reply is no failure: it is
// handed back as a message of type Error).
class ConnectionError : public std::runtime_error {
public:
    enum class Kind {
        NoBus,     // no address, nobody listening there, or the handshake refused
        TimedOut,  // the deadline passed first
        Closed,    // the bus closed the connection or sent what cannot be read
    };
    ConnectionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// One place a bus may listen at, from a bus address.
struct Endpoint {
    std::string path;
    bool abstract = false;  // in the abstract socket namespace rather than a file
    bool operator==(const Endpoint&) const = default;
};

// The Unix socket endpoints of an address, in the order given; those of
// other transports are left out. Throws ConnectionError (NoBus) for an
// address that cannot be read (a bad %-escape, an entry without transport).
std::vector<Endpoint> parseAddress(std::string_view address);

// Where the session bus is: DBUS_SESSION_BUS_ADDRESS, or else the socket
// "bus" in XDG_RUNTIME_DIR when there is one. Empty when neither.
std::vector<Endpoint> sessionBusEndpoints();

class Connection {
public:
    // Connects to the first endpoint that accepts, authenticates as our own
    // user and says Hello. Throws ConnectionError.
    static std::unique_ptr<Connection> open(const std::vector<Endpoint>& endpoints, Clock::time_point deadline);
    static std::unique_ptr<Connection> openSessionBus(Clock::time_point deadline);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The name the bus gave us.
    const std::string& uniqueName() const noexcept { return uniqueName_; }

    // Sends a method call and returns its serial; its reply is kept for
    // await() until awaited or forgotten. Throws ConnectionError (TimedOut
    // too when the deadline has passed already), or MessageError for a
    // message that cannot be encoded.
    std::uint32_t send(const Message& call, Clock::time_point deadline);
    // The reply (a method return or an error) to the call with this serial.
    // Throws ConnectionError; after TimedOut the call is forgotten.
    Message await(std::uint32_t serial, Clock::time_point deadline);
    // A reply that will not be awaited is dropped when it comes.
    void forget(std::uint32_t serial);

    Message call(const Message& call, Clock::time_point deadline) { return await(send(call, deadline), deadline); }

private:
    explicit Connection(int fd);
    void writeAll(const std::uint8_t* data, std::size_t size, Clock::time_point deadline);
    void authenticate(Clock::time_point deadline);
    // Reads what the socket has, waiting until the deadline for something,
    // and files the replies that are awaited. Called without mutex_ held,
    // by one reader at a time.
    void readSome(Clock::time_point deadline);
    void fileMessages(std::unique_lock<std::mutex>& lock);

    int fd_;
    std::string uniqueName_;
    // Serials and the writing of whole messages.
    std::mutex writeMutex_;
    std::uint32_t nextSerial_ = 1;
    // The state below.
    std::mutex mutex_;
    std::condition_variable filed_;
    bool reading_ = false;
    std::optional<ConnectionError> broken_;
    std::set<std::uint32_t> awaited_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> replies_;
    // Bytes read but not yet a whole message; only the reader touches it.
    std::vector<std::uint8_t> inbox_;
};

}  // namespace viro::platform::dbus
