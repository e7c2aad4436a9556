// Runs inside a private D-Bus session with its own keyring daemon, made by
// scripts/with-secret-service.sh for every test process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <viro/file_store.hpp>
#include <viro/secure_store.hpp>
#include <viro/settings.hpp>

#include "platform/backend_choice.hpp"
#include "platform/secret_service_store.hpp"
#include "platform/secure_store_contract.hpp"

namespace viro::test {
namespace {

using platform::SecretServiceStore;

// The test talks to the daemon through GLib itself, as another program on
// the same bus would.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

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
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    ASSERT_TRUE(bus) << error->message;
    GVariantPtr alias(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error));
    ASSERT_TRUE(alias) << error->message;
    const char* path = nullptr;
    g_variant_get(alias.get(), "(&o)", &path);
    const char* objects[] = {path, nullptr};
    GVariantPtr locked(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    ASSERT_TRUE(locked) << error->message;
}

using namespace std::chrono_literals;

GVariantPtr callSecrets(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                                  GVariant* args, const char* replyType) {
    GError* error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, args,
                                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                            nullptr, &error));
    GErrorPtr owned(error);
    EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
    return reply;
}

// Unlocks the default collection with the test keyring's password (the one
// scripts/with-secret-service.sh gives the daemon), as a session's unlock
// does, without any prompt.
void unlockDefaultCollection() {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    ASSERT_TRUE(bus) << error->message;
    auto session = callSecrets(bus.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                               "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    auto alias = callSecrets(bus.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                             g_variant_new("(s)", "default"), "(o)");
    ASSERT_TRUE(session && alias);
    const char* sessionPath = nullptr;
    const char* collection = nullptr;
    g_variant_get(session.get(), "(v&o)", nullptr, &sessionPath);
    g_variant_get(alias.get(), "(&o)", &collection);
    static const char kPassword[] = "viro-test-keyring";
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", sessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1), "text/plain");
    auto unlocked = callSecrets(bus.get(), "/org/freedesktop/secrets",
                                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret), "()");
    ASSERT_TRUE(unlocked);
}

// The process that owns the Secret Service name.
pid_t secretsDaemon() {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) return -1;
    GVariantPtr pid(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    GErrorPtr owned(error);
    if (!pid) return -1;
    guint32 value = 0;
    g_variant_get(pid.get(), "(u)", &value);
    return static_cast<pid_t>(value);
}

bool secretsNameOwned() {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    GVariantPtr owned(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr));
    gboolean has = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &has);
    return has;
}

// Stops the keyring daemon (present, but answering nobody) and lets it go
// on when the object dies, whatever the test did in between.
class StoppedDaemon {
public:
    StoppedDaemon() : pid_(secretsDaemon()) {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~StoppedDaemon() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    StoppedDaemon(const StoppedDaemon&) = delete;
    StoppedDaemon& operator=(const StoppedDaemon&) = delete;
    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_;
};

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

    // Nothing was changed while locked, and the same handle reads again once
    // the keyring is unlocked.
    unlockDefaultCollection();
    EXPECT_EQ(store.readText("viroCurrentState"), "5");
    store.writeText("6", "viroCurrentState");
    EXPECT_EQ(store.readText("viroCurrentState"), "6");
}

// A daemon that is there but does not answer costs each operation its one
// budget, not every call its own bound one after the other; it is an error
// the caller hears about, and the store works again once the daemon does.
TEST_F(SecretServiceStoreTest, AStoppedDaemonCostsOneBudgetAndIsAnsweredAgainWhenItGoesOn) {
    const auto store = SecureStore::open(backend, "test.orvek.viro.secureCache");
    store.writeText("5", "viroCurrentState");
    {
        StoppedDaemon stopped;
        ASSERT_TRUE(stopped.stopped());
        const std::function<void()> operations[] = {
            [&] { (void)store.readData("viroToken"); },
            [&] { (void)store.readText("viroCurrentState"); },
            [&] { store.writeText("6", "viroCurrentState"); },
            [&] { store.remove("viroToken"); },
        };
        const auto start = std::chrono::steady_clock::now();
        {
            secure_store::Deadline budget(1s);
            for (const auto& op : operations) EXPECT_EQ(statusOf(op), SecureStoreStatus::Unavailable);
        }
        // Generous against the budget; one call's own bound alone is 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
    EXPECT_EQ(store.readText("viroCurrentState"), "5");
}

// A daemon that is there but slow is no reason to put the login elsewhere:
// the automatic choice reports it instead of taking the file store.
TEST_F(SecretServiceStoreTest, AutoDoesNotFallBackToTheFileStoreWhenTheDaemonDoesNotAnswer) {
    StoppedDaemon stopped;
    ASSERT_TRUE(stopped.stopped());
    secure_store::Deadline budget(1s);
    try {
        auto chosen = platform::chooseBackend("auto");
        ADD_FAILURE() << "chose a backend while the daemon was stopped"
                      << (std::dynamic_pointer_cast<FileStore>(chosen) ? ": the file store" : "");
    } catch (const SecureStoreError& e) {
        EXPECT_EQ(e.status(), SecureStoreStatus::Unavailable) << e.what();
    }
}

// After the keyring daemon restarts (a crash, a session manager's restart),
// the handle reaches the new one instead of failing until the app restarts.
TEST_F(SecretServiceStoreTest, AHandleReachesARestartedDaemon) {
    const auto store = SecureStore::open(backend, "test.orvek.viro.secureCache");
    store.writeText("5", "viroCurrentState");
    const pid_t old = secretsDaemon();
    ASSERT_GT(old, 0);
    ::kill(old, SIGTERM);
    for (int i = 0; i < 200 && (::kill(old, 0) == 0 || secretsNameOwned()); ++i) ::usleep(50000);
    ASSERT_FALSE(secretsNameOwned()) << "the daemon did not stop";

    int password[2];
    ASSERT_EQ(::pipe(password), 0);
    const pid_t fresh = ::fork();
    if (fresh == 0) {
        ::dup2(password[0], 0);
        ::close(password[0]);
        ::close(password[1]);
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                 "--components=secrets", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(fresh, 0);
    ::close(password[0]);
    ASSERT_EQ(::write(password[1], "viro-test-keyring", 17), 17);
    ::close(password[1]);
    for (int i = 0; i < 200 && !secretsNameOwned(); ++i) ::usleep(50000);
    EXPECT_TRUE(secretsNameOwned()) << "the daemon did not come back";

    EXPECT_EQ(store.readText("viroCurrentState"), "5");
    store.writeText("6", "viroCurrentState");
    EXPECT_EQ(store.readText("viroCurrentState"), "6");

    ::kill(fresh, SIGTERM);
    ::waitpid(fresh, nullptr, 0);
}

TEST_F(SecretServiceStoreTest, AutoChoosesTheSecretServiceWhenOneAnswers) {
    auto chosen = platform::chooseBackend("auto");
    EXPECT_NE(std::dynamic_pointer_cast<SecretServiceStore>(chosen), nullptr);
}

// The labels of the items with these attributes, as the keyring manager
// shows them.
std::vector<std::string> labelsOf(const ItemName& name) {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    GErrorPtr owned(error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        return {};
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", name.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "access-group", name.accessGroup.value_or("").c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", name.account.c_str());
    auto found = callSecrets(bus.get(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                             g_variant_new("(a{ss})", &attributes), "(aoao)");
    if (!found) return {};
    std::vector<std::string> labels;
    GVariantPtr unlocked(g_variant_get_child_value(found.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(unlocked.get()); ++i) {
        const char* path = nullptr;
        g_variant_get_child(unlocked.get(), i, "&o", &path);
        auto label = callSecrets(bus.get(), path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), "(v)");
        if (!label) continue;
        GVariantPtr value;
        g_variant_get(label.get(), "(v)", &value);
        labels.emplace_back(g_variant_get_string(value.get(), nullptr));
    }
    return labels;
}

// Sets the host app's display name for one test and puts the old one back.
class DisplayName {
public:
    explicit DisplayName(const std::string& name) : old_(settings::get(Setting::AppDisplayName)) {
        settings::set(Setting::AppDisplayName, name);
    }
    ~DisplayName() { settings::set(Setting::AppDisplayName, old_); }
    DisplayName(const DisplayName&) = delete;
    DisplayName& operator=(const DisplayName&) = delete;

private:
    std::string old_;
};

// Every app's items share one service, so the label is what tells a user in
// the keyring manager whose login an item is; it names the app and what the
// item holds, never the value.
TEST_F(SecretServiceStoreTest, ItemsAreLabelledWithTheAppAndWhatTheyHold) {
    const std::string service = "test.orvek.viro.secureCache";
    struct Case {
        std::string displayName;
        std::optional<std::string> group;
        std::string account;
        std::string label;
    };
    const Case cases[] = {
        {"Example App", "app.org.example.app", "viroToken", "Example App: sign-in token (VIRO)"},
        {"Example App", "app.org.example.app", "viroCurrentState", "Example App: sign-in state (VIRO)"},
        {"Example App", std::nullopt, "lastSync", "Example App: \"lastSync\" (VIRO)"},
        {"Exämple Äpp", "group.org.example.shared", "viroToken",
         "Exämple Äpp: sign-in token (VIRO, shared in group.org.example.shared)"},
        // Without a display name, the program's name.
        {"", "app.org.example.app", "viroToken", std::string(program_invocation_short_name) + ": sign-in token (VIRO)"},
        // A label is UTF-8 text; a name that is not cannot go in.
        {"Caf\xe9 App", "app.org.example.app", "viroToken", "sign-in token (VIRO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DisplayName name(c.displayName);
        const ItemName item{service, c.group, c.account};
        const std::string secret = "secret-value-" + c.account;
        backend->write(item, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()},
                       Accessibility::WhenUnlocked);
        EXPECT_EQ(labelsOf(item), std::vector<std::string>{c.label});
        backend->remove(item);
    }
}

// Logins stored under the earlier label ("<service> <account>") are still
// found, and take the new label with the next write instead of doubling.
TEST_F(SecretServiceStoreTest, AnItemOfTheEarlierLabelIsFoundAndRelabelled) {
    const ItemName item{"test.orvek.viro.secureCache", "app.org.example.app", "viroCurrentState"};
    SecretSchema schema{};
    schema.name = "viro.GenericPassword";
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    const bool stored = secret_password_store_sync(
        &schema, SECRET_COLLECTION_DEFAULT, "test.orvek.viro.secureCache viroCurrentState", "5", nullptr, &error,
        "service", item.service.c_str(), "access-group", item.accessGroup->c_str(), "account", item.account.c_str(),
        nullptr);
    GErrorPtr owned(error);
    ASSERT_TRUE(stored) << error->message;
    ASSERT_EQ(labelsOf(item), std::vector<std::string>{"test.orvek.viro.secureCache viroCurrentState"});

    DisplayName name("Example App");
    const auto store = SecureStore::open(backend, item.service, item.accessGroup);
    EXPECT_EQ(store.readText(item.account), "5");
    store.writeText("6", item.account);
    EXPECT_EQ(store.readText(item.account), "6");
    EXPECT_EQ(labelsOf(item), std::vector<std::string>{"Example App: sign-in state (VIRO)"});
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

// A private session bus of its own, with no Secret Service running; when
// `activatable`, the bus knows how to start one whose daemon never comes up.
class PrivateBus {
public:
    explicit PrivateBus(bool activatable) {
        char pattern[] = "/tmp/viro-bus-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        std::filesystem::create_directory(folder_ / "services");
        if (activatable)
            std::ofstream(folder_ / "services/org.freedesktop.secrets.service")
                << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 20\n";
        std::ofstream(folder_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << (folder_ / "bus").string() << "</listen><servicedir>" << (folder_ / "services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        const std::string config = "--config-file=" + (folder_ / "bus.conf").string();
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::setpgid(0, 0);
            ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !std::filesystem::exists(folder_ / "bus"); ++i) ::usleep(50000);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "bus").string()).c_str(), 1);
    }
    ~PrivateBus() {
        if (daemon_ > 0) {
            ::kill(-daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    bool up() const { return daemon_ > 0 && std::filesystem::exists(folder_ / "bus"); }

private:
    std::filesystem::path folder_;
    pid_t daemon_ = -1;
};

// A bus that knows how to start a Secret Service whose daemon never comes up
// would hold every caller for the bus's own 25 s time-out; the probe gives up
// within its bound instead.
TEST(SecretServiceAbsent, ADaemonThatNeverComesUpIsGivenUpWithinTheBound) {
    PrivateBus bus(true);
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";

    const auto start = std::chrono::steady_clock::now();
    try {
        SecretServiceStore::connect(std::chrono::milliseconds(500));
        ADD_FAILURE() << "connected to a daemon that never started";
    } catch (const SecureStoreError& e) {
        EXPECT_EQ(e.status(), SecureStoreStatus::Unavailable) << e.what();
    }
    // Far below the bus's 25 s: the bound, not the bus, ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The file store takes over only where no Secret Service exists: a bus that
// can start one has one, even when it does not come up in time.
TEST(SecretServiceAbsent, AutoTakesTheFileStoreOnlyWhenTheBusHasNoSecretService) {
    for (const bool activatable : {false, true}) {
        PrivateBus bus(activatable);
        ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
        secure_store::Deadline budget(std::chrono::milliseconds(500));
        try {
            auto chosen = platform::chooseBackend("auto");
            EXPECT_FALSE(activatable) << "chose a backend although the bus can start a Secret Service";
            EXPECT_NE(std::dynamic_pointer_cast<FileStore>(chosen), nullptr);
        } catch (const SecureStoreError& e) {
            EXPECT_TRUE(activatable) << e.what();
            EXPECT_EQ(e.status(), SecureStoreStatus::Unavailable) << e.what();
        }
    }
}

}  // namespace
}  // namespace viro::test
