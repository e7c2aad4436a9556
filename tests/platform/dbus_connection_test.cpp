// The connection against the private session bus of
// scripts/with-secret-service.sh, and against local peers that are no bus.
#include "platform/dbus_connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace viro::test {
namespace {

using namespace platform::dbus;
using namespace std::chrono_literals;

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The bus uses the same name for its service and its interface, so kBus fills both places.
Message busCall(const char* method, std::vector<Value> args = {}) {
    return Message::methodCall(kBus, kBusPath, kBus, method, std::move(args));
}

// Computed anew at each use, so every step has its own five seconds and a stuck peer ends in a
// time-out instead of hanging the test.
Clock::time_point soon() { return Clock::now() + 5s; }

TEST(DbusAddress, UnixEndpointsAreTakenInOrder) {
    struct Case {
        const char* address;
        // The flag in an Endpoint tells an abstract socket name (true) from a path in the file
        // system (false).
        std::vector<Endpoint> endpoints;
    };
    // Escapes are decoded after the address is split: %2c and %3b end up as a comma and a
    // semicolon inside the path instead of ending it.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", {{"/run/user/1000/bus", false}}},
        {"unix:abstract=/tmp/dbus-x,guid=0123abcd", {{"/tmp/dbus-x", true}}},
        {"unix:path=/a%20b%2c%3b%25;unix:abstract=c", {{"/a b,;%", false}, {"c", true}}},
        // Other transports and listen-only keys name no place to connect to.
        {"tcp:host=localhost,port=1;unix:tmpdir=/tmp;unix:path=/b", {{"/b", false}}},
        {";;unix:path=/c;", {{"/c", false}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseAddress(c.address), c.endpoints) << c.address;

    // No transport, a cut escape, an escape that is not hexadecimal and a key without a value.
    // Such malformed addresses throw, whereas a well-formed one for another transport is just
    // skipped.
    for (const char* bad : {"path=/x", "unix:path=/a%2", "unix:path=/a%zz", "unix:path"}) {
        try {
            parseAddress(bad);
            ADD_FAILURE() << bad;
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.kind(), ConnectionError::Kind::NoBus) << bad;
        }
    }
}

TEST(DbusAddress, WithoutAnAddressTheRuntimeFoldersBusIsTaken) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/viro-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    EXPECT_EQ(sessionBusEndpoints(), std::vector<Endpoint>{});
    // An empty ordinary file is enough: the lookup goes by the file's presence, and whether a bus
    // listens there shows when connecting.
    std::ofstream(folder / "bus") << "";
    EXPECT_EQ(sessionBusEndpoints(), (std::vector<Endpoint>{{(folder / "bus").string(), false}}));
    std::filesystem::remove_all(folder);
}

class DbusConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable's value is the reason to skip. GTEST_SKIP returns from SetUp and the test
        // body is then not run, so the bodies can use bus without a null check.
        if (const char* reason = std::getenv("VIRO_SECRET_SERVICE_SKIP"))
            GTEST_SKIP() << "no private session bus: " << reason;
        bus = Connection::openSessionBus(soon());
    }
    std::unique_ptr<Connection> bus;
};

TEST_F(DbusConnection, TheBusAnswersCallsAndKnowsUs) {
    // The bus gives out unique names that begin with a colon, which sets them apart from
    // well-known names.
    EXPECT_TRUE(bus->uniqueName().starts_with(":")) << bus->uniqueName();
    const Message names = bus->call(busCall("ListNames"), soon());
    ASSERT_EQ(names.type, MessageType::MethodReturn) << names.errorText();
    ASSERT_EQ(names.signature(), "as");
    std::vector<std::string> listed;
    for (const auto& name : names.body[0].items) listed.push_back(name.text);
    EXPECT_NE(std::find(listed.begin(), listed.end(), kBus), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), bus->uniqueName()), listed.end());
}

TEST_F(DbusConnection, CallsInFlightTogetherGetTheirOwnReplies) {
    const std::vector<std::string> names = {kBus, bus->uniqueName(), "org.freedesktop.secrets", "org.example.Nobody"};
    std::vector<std::uint32_t> serials;
    for (const auto& name : names) serials.push_back(bus->send(busCall("NameHasOwner", {Value::string(name)}), soon()));
    // Sent last yet awaited first, so a reply to one of the earlier calls that comes in meanwhile
    // has to be kept for its own await.
    const std::uint32_t owner = bus->send(busCall("GetNameOwner", {Value::string(kBus)}), soon());
    // Awaited in another order than asked.
    EXPECT_EQ(bus->await(owner, soon()).body.at(0).text, kBus);
    for (std::size_t i = names.size(); i-- > 0;) {
        const Message reply = bus->await(serials[i], soon());
        ASSERT_EQ(reply.signature(), "b") << names[i];
        // A boolean travels in number. Every name but the last must have an owner, which includes
        // the secret service on the private bus.
        EXPECT_EQ(reply.body[0].number != 0, names[i] != "org.example.Nobody") << names[i];
    }
}

TEST_F(DbusConnection, AnErrorReplyIsHandedBackAndTheConnectionGoesOn) {
    // An error reply is an ordinary result of call(); ConnectionError is kept for failures such as
    // a missing bus or a passed deadline.
    const Message reply = bus->call(busCall("GetNameOwner", {Value::string("org.example.Nobody")}), soon());
    EXPECT_EQ(reply.type, MessageType::Error);
    EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.NameHasNoOwner");
    EXPECT_EQ(bus->call(busCall("GetId"), soon()).signature(), "s");
}

// A peer that never answers costs the caller its deadline, not more, and the
// connection serves the next call; the late reply is never mistaken for it.
TEST_F(DbusConnection, ACallNobodyAnswersEndsAtItsDeadline) {
    // Nothing reads from this connection once it is open, so the bus delivers the call to it and
    // no reply ever comes.
    auto silent = Connection::openSessionBus(soon());
    const Message call = Message::methodCall(silent->uniqueName(), "/org/example", "org.example.Silent", "Wait");
    try {
        bus->call(call, Clock::now() + 200ms);
        ADD_FAILURE() << "a peer that reads nothing answered";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::TimedOut) << e.what();
    }
    // The time-out must leave the connection usable, and this reply has to be matched to the new
    // call.
    EXPECT_EQ(bus->call(busCall("GetId"), soon()).signature(), "s");
    // A deadline already passed sends and waits for nothing.
    try {
        bus->call(busCall("GetId"), Clock::now() - 1s);
        ADD_FAILURE() << "answered after the deadline";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::TimedOut) << e.what();
    }
}

// Signals the bus sends meanwhile are skipped, not taken for replies.
TEST_F(DbusConnection, SignalsBetweenRepliesAreSkipped) {
    // Without this subscription the bus would not send the signals the loop below provokes.
    const Message added =
        bus->call(busCall("AddMatch",
                          {Value::string("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'")}),
                  soon());
    ASSERT_EQ(added.type, MessageType::MethodReturn) << added.errorText();
    for (int i = 0; i < 5; ++i) {
        auto other = Connection::openSessionBus(soon());  // its coming and going are signals to us
        // The owner of a unique name is that name itself, so the expected answer is known and a
        // signal taken for the reply would not match it.
        EXPECT_EQ(bus->call(busCall("GetNameOwner", {Value::string(other->uniqueName())}), soon()).body.at(0).text,
                  other->uniqueName());
    }
}

TEST_F(DbusConnection, ThreadsSharingAConnectionEachGetTheirReplies) {
    const std::vector<std::string> names = {kBus, bus->uniqueName()};
    // Each thread writes just its own counter, so no lock is needed. The counters are read after
    // the inner block, whose end joins the threads.
    std::vector<int> wrong(4, 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < wrong.size(); ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    // Threads with neighbouring numbers ask for different names in the same round,
                    // so a reply handed to the wrong thread is likely to carry the wrong text.
                    const std::string& name = names[(t + i) % names.size()];
                    try {
                        const Message reply = bus->call(busCall("GetNameOwner", {Value::string(name)}), soon());
                        const std::string expected = name == kBus ? kBus : bus->uniqueName();
                        if (reply.signature() != "s" || reply.body[0].text != expected) ++wrong[t];
                    } catch (const std::exception&) {
                        // Counted rather than passed on, because an exception that leaves a
                        // thread's function terminates the whole program.
                        ++wrong[t];
                    }
                }
            });
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A listening socket that answers the handshake as given, then sends what
// it is given; one connection, served on a thread of its own.
class FakePeer {
public:
    // The socket is listening before the constructor returns, so a client can connect at once; the
    // kernel queues it until the thread accepts.
    FakePeer(std::string handshake, std::string afterwards) {
        char pattern[] = "/tmp/viro-peer-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder_ / "bus").string();
        // The address was zeroed, so a terminating zero follows the path, whose 25 characters fit
        // into sun_path.
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1))
            throw std::runtime_error("cannot listen");
        // The thread owns both texts. After sending the second it shuts down its writing side, so
        // the client sees the end of the stream, and keeps reading until the client closes.
        serving_ = std::jthread([this, handshake = std::move(handshake), afterwards = std::move(afterwards)] {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the listener down before any client has come.
            if (peer < 0) return;
            char buffer[4096];
            (void)::recv(peer, buffer, sizeof buffer, 0);  // AUTH
            // An empty handshake stands for a peer that hangs up after the client's first words.
            if (handshake.empty()) {
                ::close(peer);
                return;
            }
            (void)::send(peer, handshake.data(), handshake.size(), MSG_NOSIGNAL);
            (void)::recv(peer, buffer, sizeof buffer, 0);  // BEGIN and Hello
            (void)::send(peer, afterwards.data(), afterwards.size(), MSG_NOSIGNAL);
            ::shutdown(peer, SHUT_WR);
            // Until the client is done with the socket.
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(peer);
        });
    }
    // The order matters. Shutting the listener down wakes a thread still waiting in accept4,
    // assigning an empty jthread joins it, and the descriptor is closed after that, so the thread
    // cannot use a number that is closed or already given to something else.
    ~FakePeer() {
        ::shutdown(listener_, SHUT_RDWR);
        serving_ = {};
        ::close(listener_);
        std::filesystem::remove_all(folder_);
    }
    std::vector<Endpoint> endpoints() const {
        // The first endpoint does not exist, so open() has to go on to the second to meet this
        // peer.
        return {{"/nonexistent-viro/bus", false}, {(folder_ / "bus").string(), false}};
    }

private:
    std::filesystem::path folder_;
    int listener_ = -1;
    std::jthread serving_;
};

TEST(DbusPeer, APeerThatIsNoBusIsNoBus) {
    struct Case {
        const char* what;
        std::string handshake;
        std::string afterwards;
    };
    // In the last two cases the handshake succeeds and the failure comes with the answer to Hello,
    // yet the outcome must be the same. The message cut short is 12 bytes, fewer than the 16 fixed
    // bytes a header begins with; its length is given because it contains zeros, which would end a
    // C string.
    const Case cases[] = {
        {"refuses us", "REJECTED EXTERNAL\r\n", ""},
        {"hangs up", "", ""},
        {"says something else", "ERROR\r\n", ""},
        {"sends garbage after the handshake", "OK 0123456789abcdef\r\n", std::string(64, 'x')},
        {"sends a message cut short", "OK 0123456789abcdef\r\n", std::string("l\2\0\1\4\0\0\0\1\0\0\0", 12)},
    };
    for (const auto& c : cases) {
        FakePeer peer(c.handshake, c.afterwards);
        try {
            Connection::open(peer.endpoints(), soon());
            ADD_FAILURE() << c.what;
        } catch (const ConnectionError& e) {
            EXPECT_EQ(e.kind(), ConnectionError::Kind::NoBus) << c.what << ": " << e.what();
        }
    }
    try {
        // One path and one abstract name, neither with a listener: the error comes once the last
        // endpoint has failed.
        Connection::open({{"/nonexistent-viro/bus", false}, {"viro-nonexistent-bus", true}}, soon());
        ADD_FAILURE() << "connected to nothing";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::NoBus) << e.what();
    }
}

}  // namespace
}  // namespace viro::test
