// Where libsecret cannot be loaded, the Secret Service backend still serves
// a keyring in use: it talks D-Bus itself, and loads neither GLib nor
// libsecret, nor starts their threads. Only storing into a keyring without a
// default collection needs libsecret, and there the error says which library
// is missing. Runs inside the private keyring session of
// scripts/with-secret-service.sh, so that the library is the only thing
// missing; a program of its own, as the libraries are loaded at most once
// per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <viro/secure_store.hpp>

#include "platform/backend_choice.hpp"
#include "platform/dbus_connection.hpp"
#include "platform/glib_library.hpp"
#include "platform/secret_service_store.hpp"

namespace viro::test {
namespace {

using ::testing::HasSubstr;
using namespace platform::dbus;

constexpr const char* kAbsentLibrary = "libviro-test-absent-secret.so.0";

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(library) != std::string::npos) return true;
    return false;
}

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Points the keyring's "default" alias at `collection` ("/" for none), as a
// keyring manager does.
void setDefaultAlias(Connection& bus, const std::string& collection) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    const Message reply = bus.call(
        Message::methodCall("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                            "SetAlias", {Value::string("default"), Value::objectPath(collection)}),
        deadline);
    ASSERT_EQ(reply.type, MessageType::MethodReturn) << reply.errorText();
}

std::string defaultAlias(Connection& bus) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    const Message reply =
        bus.call(Message::methodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "ReadAlias", {Value::string("default")}),
                 deadline);
    if (reply.type != MessageType::MethodReturn || reply.signature() != "o") return "";
    return reply.body[0].text;
}

TEST(SecretServiceUnloadable, AKeyringInUseIsServedWithoutLibsecretOrGLib) {
    if (const char* reason = std::getenv("VIRO_SECRET_SERVICE_SKIP")) GTEST_SKIP() << "no Secret Service: " << reason;
    platform::useSecretLibraryForTesting(kAbsentLibrary);

    // Several threads connect and use the store at once.
    std::vector<std::string> failures(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < failures.size(); ++i)
            threads.emplace_back([&failures, i] {
                try {
                    const auto store =
                        SecureStore::open(platform::SecretServiceStore::connect(), "test.orvek.viro.unloadable");
                    const std::string key = "key" + std::to_string(i);
                    store.writeText("value" + std::to_string(i), key);
                    if (store.readText(key) != "value" + std::to_string(i)) failures[i] = "read another value";
                    store.remove(key);
                    if (store.readText(key)) failures[i] = "the item stayed";
                } catch (const SecureStoreError& e) {
                    failures[i] = e.what();
                }
            });
    }
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    auto chosen = platform::chooseBackend("auto");
    EXPECT_NE(std::dynamic_pointer_cast<platform::SecretServiceStore>(chosen), nullptr);

    EXPECT_FALSE(mapped("libglib-2.0")) << "GLib was loaded";
    EXPECT_FALSE(mapped("libgio-2.0")) << "GIO was loaded";
    for (const auto& name : threadNames()) {
        EXPECT_NE(name, "gmain");
        EXPECT_NE(name, "gdbus");
    }
}

TEST(SecretServiceUnloadable, AKeyringWithoutDefaultCollectionNamesTheMissingLibrary) {
    if (const char* reason = std::getenv("VIRO_SECRET_SERVICE_SKIP")) GTEST_SKIP() << "no Secret Service: " << reason;
    platform::useSecretLibraryForTesting(kAbsentLibrary);
    const auto store = SecureStore::open(platform::SecretServiceStore::connect(), "test.orvek.viro.unloadable");

    auto bus = Connection::openSessionBus(Clock::now() + std::chrono::seconds(5));
    const std::string collection = defaultAlias(*bus);
    ASSERT_NE(collection, "");
    ASSERT_NE(collection, "/");
    setDefaultAlias(*bus, "/");
    if (defaultAlias(*bus) != "/") {
        setDefaultAlias(*bus, collection);
        GTEST_SKIP() << "the daemon keeps a default collection";
    }

    // Several threads take the way at once: each hears the same error.
    std::vector<std::string> errors(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < errors.size(); ++i)
            threads.emplace_back([&errors, &store, i] {
                try {
                    store.writeText("value", "key" + std::to_string(i));
                    errors[i] = "stored";
                } catch (const SecureStoreError& e) {
                    errors[i] = e.status() == SecureStoreStatus::Unavailable ? e.what() : "other status";
                }
            });
    }
    setDefaultAlias(*bus, collection);
    for (const auto& error : errors) EXPECT_THAT(error, HasSubstr(kAbsentLibrary));

    // With the collection back, the store goes on without the library.
    store.writeText("value", "key");
    EXPECT_EQ(store.readText("key"), "value");
    store.remove("key");
}

}  // namespace
}  // namespace viro::test
