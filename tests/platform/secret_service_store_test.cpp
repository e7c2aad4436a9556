// Runs inside a private D-Bus session with its own keyring daemon, made by
// scripts/with-secret-service.sh for every test process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <viro/file_store.hpp>
#include <viro/secure_store.hpp>

#include "platform/backend_choice.hpp"
#include "platform/glib_handles.hpp"
#include "platform/secret_service_store.hpp"
#include "platform/secure_store_contract.hpp"

namespace viro::test {
namespace {

using platform::SecretServiceStore;

std::string skipReason() {
    const char* reason = std::getenv("VIRO_SECRET_SERVICE_SKIP");
    return reason ? reason : "";
}

std::shared_ptr<SecureStoreBackend> connectOrSkip() {
    if (!skipReason().empty()) return nullptr;
    return SecretServiceStore::connect();
}

INSTANTIATE_TEST_SUITE_P(SecretService, SecureStoreContract,
                         ::testing::Values(BackendFactory{"secret_service", connectOrSkip, skipReason}));

// Locks the default collection the way a user's session does, through the
// service's Lock method.
void lockDefaultCollection() {
    GError* error = nullptr;
    platform::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    ASSERT_TRUE(bus) << error->message;
    platform::GVariantPtr alias(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error));
    ASSERT_TRUE(alias) << error->message;
    const char* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    const char* objects[] = {path, nullptr};
    platform::GVariantPtr locked(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    ASSERT_TRUE(locked) << error->message;
}

class SecretServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!skipReason().empty()) GTEST_SKIP() << "no Secret Service: " << skipReason();
        backend = SecretServiceStore::connect();
    }
    std::shared_ptr<SecretServiceStore> backend;
};

TEST_F(SecretServiceStoreTest, ALockedCollectionIsAnErrorNotAMissingItem) {
    const auto store = SecureStore::open(backend, "test.orvek.viro.secureCache");
    store.withAccessibility(Accessibility::WhenUnlocked).writeText("5", "viroCurrentState");
    ASSERT_EQ(store.readText("viroCurrentState"), "5");
    ASSERT_FALSE(backend->defaultCollectionLocked());

    lockDefaultCollection();
    EXPECT_TRUE(backend->defaultCollectionLocked());
    const std::function<void()> operations[] = {
        [&] { (void)store.readText("viroCurrentState"); },
        [&] { (void)store.readData("neverWritten"); },
        [&] { store.writeText("6", "viroCurrentState"); },
        [&] { store.remove("viroCurrentState"); },
    };
    for (const auto& op : operations) {
        try {
            op();
            ADD_FAILURE() << "a locked keyring answered";
        } catch (const SecureStoreError& e) {
            EXPECT_EQ(e.status(), SecureStoreStatus::Locked) << e.what();
        }
    }
}

TEST_F(SecretServiceStoreTest, AutoChoosesTheSecretServiceWhenOneAnswers) {
    auto chosen = platform::chooseBackend("auto");
    EXPECT_NE(std::dynamic_pointer_cast<SecretServiceStore>(chosen), nullptr);
}

// Without a session bus the choice falls to the file store at once.
TEST(SecretServiceAbsent, WithoutASessionBusAutoChoosesTheFileStore) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-viro-runtime", 1);
    try {
        SecretServiceStore::connect();
        FAIL() << "connected without a bus";
    } catch (const SecureStoreError& e) {
        EXPECT_EQ(e.status(), SecureStoreStatus::Unavailable);
    }
    auto chosen = platform::chooseBackend("auto");
    EXPECT_NE(std::dynamic_pointer_cast<FileStore>(chosen), nullptr);
}

// A bus that knows how to start a Secret Service whose daemon never comes up
// would hold every caller for the bus's own 25 s time-out; the probe gives up
// within its bound instead.
TEST(SecretServiceAbsent, ADaemonThatNeverComesUpIsGivenUpWithinTheBound) {
    char pattern[] = "/tmp/viro-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directory(folder / "services");
    std::ofstream(folder / "services/org.freedesktop.secrets.service")
        << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 20\n";
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (folder / "bus").string() << "</listen><servicedir>" << (folder / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (folder / "bus.conf").string();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::setpgid(0, 0);
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 100 && !std::filesystem::exists(folder / "bus"); ++i) ::usleep(50000);
    ASSERT_TRUE(std::filesystem::exists(folder / "bus")) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "bus").string()).c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    try {
        SecretServiceStore::connect(std::chrono::milliseconds(500));
        ADD_FAILURE() << "connected to a daemon that never started";
    } catch (const SecureStoreError& e) {
        EXPECT_EQ(e.status(), SecureStoreStatus::Unavailable) << e.what();
    }
    // Far below the bus's 25 s: the bound, not the bus, ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    ::kill(-daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace viro::test
