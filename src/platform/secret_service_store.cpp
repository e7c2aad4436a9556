#include "platform/secret_service_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <viro/secure_store_deadline.hpp>

#include "platform/cancel_timer.hpp"
#include "platform/secret_session.hpp"

namespace viro::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kSchemaName = "viro.GenericPassword";

const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The attributes libsecret would give the item for the schema, schema name
// included, so that items written before and by libsecret itself match.
GVariant* attributesOf(const ItemName& name) {
    GVariantBuilder builder;
    glib().variantBuilderInit(&builder, variantType("a{ss}"));
    glib().variantBuilderAdd(&builder, "{ss}", "service", name.service.c_str());
    glib().variantBuilderAdd(&builder, "{ss}", "access-group", name.accessGroup.value_or("").c_str());
    glib().variantBuilderAdd(&builder, "{ss}", "account", name.account.c_str());
    glib().variantBuilderAdd(&builder, "{ss}", "xdg:schema", kSchemaName);
    return glib().variantBuilderEnd(&builder);
}

// The table borrows the name's strings; it must not outlive name.
GHashTablePtr attributeTableOf(const ItemName& name, const std::string& group) {
    GHashTablePtr table(glib().hashTableNew(glib().strHash, glib().strEqual));
    glib().hashTableInsert(table.get(), const_cast<char*>("service"), const_cast<char*>(name.service.c_str()));
    glib().hashTableInsert(table.get(), const_cast<char*>("access-group"), const_cast<char*>(group.c_str()));
    glib().hashTableInsert(table.get(), const_cast<char*>("account"), const_cast<char*>(name.account.c_str()));
    return table;
}

void checkName(const ItemName& name) {
    for (const std::string* text : {&name.service, &name.account})
        if (text->empty() || text->find('\0') != std::string::npos || !glib().utf8Validate(text->c_str(), -1, nullptr))
            throw SecureStoreError(SecureStoreStatus::InvalidArgument,
                                   "Service and key must be non-empty UTF-8 text without zero bytes");
    if (name.accessGroup && (name.accessGroup->find('\0') != std::string::npos ||
                             !glib().utf8Validate(name.accessGroup->c_str(), -1, nullptr)))
        throw SecureStoreError(SecureStoreStatus::InvalidArgument, "The access group must be UTF-8 text");
}

// The daemon the link talks to is gone; a new link may reach its successor.
class Vanished : public SecureStoreError {
public:
    explicit Vanished(const std::string& description) : SecureStoreError(SecureStoreStatus::Unavailable, description) {}
};

[[noreturn]] void outOfTime(const char* doing) {
    throw SecureStoreError(SecureStoreStatus::Unavailable,
                           std::string("The Secret Service did not answer in time while ") + doing);
}

std::string remoteName(const GError* error) {
    GCharPtr name(glib().dbusErrorGetRemoteError(error));
    return name ? name.get() : "";
}

bool isRemote(const GError* error, const char* name) { return remoteName(error) == name; }

[[noreturn]] void fail(GError* raw, const char* doing) {
    GErrorPtr error(raw);
    const std::string message = std::string(" while ") + doing + (error ? std::string(": ") + error->message : "");
    if (!error) throw SecureStoreError(SecureStoreStatus::Internal, "The Secret Service failed" + message);
    if (glib().errorMatches(error.get(), glib().ioErrorQuark(), G_IO_ERROR_CANCELLED) ||
        glib().errorMatches(error.get(), glib().ioErrorQuark(), G_IO_ERROR_TIMED_OUT))
        outOfTime(doing);
    if (glib().errorMatches(error.get(), glib().ioErrorQuark(), G_IO_ERROR_CLOSED) ||
        glib().errorMatches(error.get(), glib().dbusErrorQuark(), G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        glib().errorMatches(error.get(), glib().dbusErrorQuark(), G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        glib().errorMatches(error.get(), glib().dbusErrorQuark(), G_DBUS_ERROR_NO_REPLY) ||
        glib().errorMatches(error.get(), glib().dbusErrorQuark(), G_DBUS_ERROR_DISCONNECTED) ||
        isRemote(error.get(), "org.freedesktop.Secret.Error.NoSession"))
        throw Vanished("The Secret Service went away" + message);
    if ((error->domain == glib().secretErrorGetQuark() && error->code == SECRET_ERROR_IS_LOCKED) ||
        isRemote(error.get(), "org.freedesktop.Secret.Error.IsLocked"))
        throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
    if (error->domain == glib().dbusErrorQuark() || glib().dbusErrorIsRemoteError(error.get()))
        throw SecureStoreError(SecureStoreStatus::Unavailable, "The Secret Service failed" + message);
    throw SecureStoreError(SecureStoreStatus::Internal, "The Secret Service failed" + message);
}

bool haveSessionBus() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    // Without an address GIO looks for the bus socket in the runtime folder;
    // it could also start one through X11, which must not happen behind the
    // host's back.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    const std::string socket = std::string(runtime) + "/bus";
    return ::access(socket.c_str(), F_OK) == 0;
}

// The first object path of an "ao" value, or nullptr.
const char* firstPath(GVariant* paths) {
    if (glib().variantNChildren(paths) == 0) return nullptr;
    const char* path = nullptr;
    glib().variantGetChild(paths, 0, "&o", &path);
    return path;
}

}  // namespace

class SecretServiceStore::Budget {
public:
    // Throws when the thread's budget is already spent.
    explicit Budget(std::chrono::milliseconds bound) : end_(Clock::now() + secure_store::Deadline::limit(bound)) {}

    // What is left, at least 1 ms; throws once nothing is.
    std::chrono::milliseconds left(const char* doing) const {
        const auto left = end_ - Clock::now();
        if (left <= Clock::duration::zero()) outOfTime(doing);
        return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
    }
    int timeout(const char* doing) const { return static_cast<int>(left(doing).count()); }

private:
    Clock::time_point end_;
};

namespace {

// Without a default collection, libsecret makes one (the daemon may ask the
// user for its password) and stores the item in it, within the budget. Only
// a keyring never used before takes this way.
void storeMakingTheDefaultCollection(const ItemName& name, const std::string& label,
                                     std::span<const std::uint8_t> value, const SecretServiceStore::Budget& budget) {
    CancelTimer timer(budget.left("storing the item"));
    GError* error = nullptr;
    GObjectPtr<SecretService> service(
        glib().secretServiceGetSync(SECRET_SERVICE_OPEN_SESSION, timer.cancellable(), &error));
    if (!service) fail(error, "opening a session");
    const std::string group = name.accessGroup.value_or("");
    auto table = attributeTableOf(name, group);
    SecretValuePtr secret(glib().secretValueNew(value.empty() ? "" : reinterpret_cast<const char*>(value.data()),
                                                static_cast<gssize>(value.size()), "application/octet-stream"));
    if (!glib().secretServiceStoreSync(service.get(), itemSchema(), table.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), secret.get(), timer.cancellable(), &error))
        fail(error, "storing the item");
}

}  // namespace

struct SecretServiceStore::Link {
    GObjectPtr<GDBusConnection> bus;
    SecretSession session;
    std::string sessionPath;
    // The unique name of the daemon: calls go to it, not to the well-known
    // name, so that a successor (which knows nothing of this session) is
    // never asked by mistake and its arrival shows as ServiceUnknown.
    std::string owner;

    ~Link() {
        // A private connection stays open until closed.
        if (bus) glib().dbusConnectionClose(bus.get(), nullptr, nullptr, nullptr);
    }

    GVariantPtr call(const Budget& budget, const char* destination, const char* path, const char* iface,
                     const char* method, GVariant* args, const char* replyType, const char* doing,
                     GError** failure = nullptr) const {
        int timeout = 0;
        try {
            timeout = budget.timeout(doing);
        } catch (...) {
            if (args) glib().variantUnref(glib().variantRefSink(args));
            throw;
        }
        GError* error = nullptr;
        GVariantPtr reply(glib().dbusConnectionCallSync(bus.get(), destination, path, iface, method, args,
                                                        variantType(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                        timeout, nullptr, &error));
        if (reply) return reply;
        if (failure) {
            *failure = error;
            return nullptr;
        }
        fail(error, doing);
    }

    GVariantPtr secrets(const Budget& budget, const char* path, const char* iface, const char* method, GVariant* args,
                        const char* replyType, const char* doing, GError** failure = nullptr) const {
        return call(budget, owner.c_str(), path, iface, method, args, replyType, doing, failure);
    }

    GVariantPtr busCall(const Budget& budget, const char* method, GVariant* args, const char* replyType,
                        const char* doing, GError** failure = nullptr) const {
        return call(budget, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
                    replyType, doing, failure);
    }

    // Throws Locked when the collection new items go to is locked. Only asked
    // when a search found nothing: a locked keyring cannot vouch for that.
    void requireUnlockedDefault(const Budget& budget) const {
        // Daemons that serve the alias's own path answer in one round trip;
        // for the others the alias is looked up first.
        GError* error = nullptr;
        auto locked = lockedProperty(budget, kDefaultCollection, &error);
        if (!locked) {
            GErrorPtr unsupported(error);
            auto alias = secrets(budget, kSecretsPath, kServiceInterface, "ReadAlias",
                                 glib().variantNew("(s)", "default"), "(o)", "looking up the default collection");
            const char* path = nullptr;
            glib().variantGet(alias.get(), "(&o)", &path);
            if (glib().strcmp0(path, "/") == 0) return;  // no default collection: nothing can be hidden in it
            locked = lockedProperty(budget, path);
        }
        GVariantPtr value(glib().variantGetChildValue(locked.get(), 0));
        GVariantPtr inner(glib().variantGetVariant(value.get()));
        if (glib().variantIsOfType(inner.get(), G_VARIANT_TYPE_BOOLEAN) && glib().variantGetBoolean(inner.get()))
            throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
    }

    GVariantPtr lockedProperty(const Budget& budget, const char* collection, GError** failure = nullptr) const {
        return secrets(budget, collection, "org.freedesktop.DBus.Properties", "Get",
                       glib().variantNew("(ss)", kCollectionInterface, "Locked"), "(v)",
                       "asking whether the keyring is locked", failure);
    }

    // The matching unlocked items ("ao"); Locked when a match is locked. A
    // search unlocks nothing, so nothing prompts.
    GVariantPtr unlockedItems(const Budget& budget, const ItemName& name) const {
        auto found = secrets(budget, kSecretsPath, kServiceInterface, "SearchItems",
                             glib().variantNew("(@a{ss})", attributesOf(name)), "(aoao)", "searching for the item");
        GVariantPtr unlocked(glib().variantGetChildValue(found.get(), 0));
        GVariantPtr locked(glib().variantGetChildValue(found.get(), 1));
        if (glib().variantNChildren(locked.get()) > 0)
            throw SecureStoreError(SecureStoreStatus::Locked, "The item is in a locked keyring");
        if (glib().variantNChildren(unlocked.get()) == 0) requireUnlockedDefault(budget);
        return unlocked;
    }
};

SecretServiceStore::SecretServiceStore(std::shared_ptr<Link> link, std::chrono::milliseconds bound)
    : bound_(bound), link_(std::move(link)) {}

SecretServiceStore::~SecretServiceStore() = default;

std::shared_ptr<SecretServiceStore::Link> SecretServiceStore::openLink(const Budget& budget, bool mustExist) {
    const auto absent = [&](const char* why) -> std::shared_ptr<Link> {
        if (mustExist) throw SecureStoreError(SecureStoreStatus::Unavailable, why);
        return nullptr;
    };
    if (!haveSessionBus()) return absent("There is no session bus");
    // Without libsecret and GLib nothing here can talk to the bus: for the
    // automatic choice that is the same as having no Secret Service.
    try {
        glib();
    } catch (const SecureStoreError&) {
        if (mustExist) throw;
        return nullptr;
    }

    // A connection of our own: the shared one would end the whole process
    // when the bus goes away, and keeps what libsecret cached about an
    // earlier daemon.
    CancelTimer timer(budget.left("connecting to the session bus"));
    GError* error = nullptr;
    GCharPtr address(glib().dbusAddressGetForBusSync(G_BUS_TYPE_SESSION, timer.cancellable(), &error));
    auto link = std::make_shared<Link>();
    if (address)
        link->bus.reset(glib().dbusConnectionNewForAddressSync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, timer.cancellable(), &error));
    if (!link->bus) {
        if (timer.expired()) fail(error, "connecting to the session bus");
        GErrorPtr owned(error);
        return absent("The session bus does not answer");
    }

    // Who serves the name now; when nobody does, whether the bus can start
    // someone. Only "nobody, and nobody to start" means there is none.
    GError* noOwner = nullptr;
    auto owner = link->busCall(budget, "GetNameOwner", glib().variantNew("(s)", kSecretsName), "(s)",
                               "asking the bus for the Secret Service", &noOwner);
    if (!owner) {
        if (!glib().errorMatches(noOwner, glib().dbusErrorQuark(), G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            fail(noOwner, "asking the bus for the Secret Service");
        GErrorPtr ignored(noOwner);
        auto names = link->busCall(budget, "ListActivatableNames", nullptr, "(as)",
                                   "asking the bus whether it can start the Secret Service");
        GVariantPtr list(glib().variantGetChildValue(names.get(), 0));
        bool activatable = false;
        for (gsize i = 0, n = glib().variantNChildren(list.get()); i < n && !activatable; ++i) {
            const char* name = nullptr;
            glib().variantGetChild(list.get(), i, "&s", &name);
            activatable = glib().strcmp0(name, kSecretsName) == 0;
        }
        if (!activatable) return absent("No Secret Service answers on the session bus");
        GError* startError = nullptr;
        auto started = link->busCall(budget, "StartServiceByName", glib().variantNew("(su)", kSecretsName, 0u), "(u)",
                                     "starting the Secret Service", &startError);
        if (!started) {
            GErrorPtr owned(startError);
            throw SecureStoreError(SecureStoreStatus::Unavailable,
                                   std::string("The Secret Service did not start: ") + startError->message);
        }
        owner = link->busCall(budget, "GetNameOwner", glib().variantNew("(s)", kSecretsName), "(s)",
                              "asking the bus for the Secret Service");
    }
    const char* unique = nullptr;
    glib().variantGet(owner.get(), "(&s)", &unique);
    link->owner = unique;

    // Secrets travel encrypted under a key agreed with this daemon; one that
    // cannot encrypt gets them as they are, as libsecret would do.
    const Bytes& mine = link->session.publicValue();
    GError* refused = nullptr;
    auto opened =
        link->secrets(budget, kSecretsPath, kServiceInterface, "OpenSession",
                      glib().variantNew("(sv)", "dh-ietf1024-sha256-aes128-cbc-pkcs7",
                                        glib().variantNewFixedArray(G_VARIANT_TYPE_BYTE, mine.data(), mine.size(), 1)),
                      "(vo)", "opening a session", &refused);
    if (!opened) {
        if (!isRemote(refused, "org.freedesktop.DBus.Error.NotSupported")) fail(refused, "opening a session");
        glib().errorFree(refused);
        opened =
            link->secrets(budget, kSecretsPath, kServiceInterface, "OpenSession",
                          glib().variantNew("(sv)", "plain", glib().variantNewString("")), "(vo)", "opening a session");
        link->session.agreePlain();
    } else {
        GVariantPtr output(glib().variantGetChildValue(opened.get(), 0));
        GVariantPtr theirs(glib().variantGetVariant(output.get()));
        if (!glib().variantIsOfType(theirs.get(), G_VARIANT_TYPE_BYTESTRING))
            throw SecureStoreError(SecureStoreStatus::Unavailable, "The Secret Service answered the session oddly");
        gsize size = 0;
        const auto* bytes = static_cast<const std::uint8_t*>(glib().variantGetFixedArray(theirs.get(), &size, 1));
        link->session.agree({bytes, size});
    }
    const char* sessionPath = nullptr;
    glib().variantGetChild(opened.get(), 1, "&o", &sessionPath);
    link->sessionPath = sessionPath;
    return link;
}

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect(std::chrono::milliseconds bound) {
    Budget budget(bound);
    return std::make_shared<SecretServiceStore>(openLink(budget, true), bound);
}

std::shared_ptr<SecretServiceStore> SecretServiceStore::connectIfPresent(std::chrono::milliseconds bound) {
    Budget budget(bound);
    auto link = openLink(budget, false);
    if (!link) return nullptr;
    return std::make_shared<SecretServiceStore>(std::move(link), bound);
}

std::shared_ptr<SecretServiceStore::Link> SecretServiceStore::current() {
    std::lock_guard lock(mutex_);
    return link_;
}

std::shared_ptr<SecretServiceStore::Link> SecretServiceStore::reconnect(const std::shared_ptr<Link>& failed,
                                                                        const Budget& budget) {
    {
        std::lock_guard lock(mutex_);
        if (link_ != failed) return link_;  // another call has reconnected already
    }
    auto fresh = openLink(budget, true);
    std::lock_guard lock(mutex_);
    link_ = fresh;
    return fresh;
}

template <typename Op>
auto SecretServiceStore::run(Op&& op) {
    Budget budget(bound_);
    auto link = current();
    try {
        return op(*link, budget);
    } catch (const Vanished&) {
        return op(*reconnect(link, budget), budget);
    }
}

bool SecretServiceStore::defaultCollectionLocked() {
    try {
        run([](const Link& link, const Budget& budget) {
            link.requireUnlockedDefault(budget);
            return 0;
        });
        return false;
    } catch (const SecureStoreError& e) {
        if (e.status() == SecureStoreStatus::Locked) return true;
        throw;
    }
}

std::optional<Bytes> SecretServiceStore::read(const ItemName& name) {
    checkName(name);
    return run([&](const Link& link, const Budget& budget) -> std::optional<Bytes> {
        auto items = link.unlockedItems(budget, name);
        const char* path = firstPath(items.get());
        if (!path) return std::nullopt;
        auto reply = link.secrets(budget, path, kItemInterface, "GetSecret",
                                  glib().variantNew("(o)", link.sessionPath.c_str()), "((oayays))", "reading the item");
        GVariantPtr encoded(glib().variantGetChildValue(reply.get(), 0));
        GVariantPtr iv(glib().variantGetChildValue(encoded.get(), 1));
        GVariantPtr value(glib().variantGetChildValue(encoded.get(), 2));
        gsize ivSize = 0;
        gsize valueSize = 0;
        const auto* ivBytes = static_cast<const std::uint8_t*>(glib().variantGetFixedArray(iv.get(), &ivSize, 1));
        const auto* valueBytes =
            static_cast<const std::uint8_t*>(glib().variantGetFixedArray(value.get(), &valueSize, 1));
        return link.session.decrypt({ivBytes, ivSize}, {valueBytes, valueSize});
    });
}

void SecretServiceStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility) {
    checkName(name);
    const std::string label = name.service + " " + name.account;
    run([&](const Link& link, const Budget& budget) {
        GVariantBuilder properties;
        glib().variantBuilderInit(&properties, variantType("a{sv}"));
        glib().variantBuilderAdd(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                                 glib().variantNewString(label.c_str()));
        glib().variantBuilderAdd(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributesOf(name));
        auto sealed = link.session.encrypt(value);
        GVariant* secret = glib().variantNew(
            "(o@ay@ays)", link.sessionPath.c_str(),
            glib().variantNewFixedArray(G_VARIANT_TYPE_BYTE, sealed.iv.data(), sealed.iv.size(), 1),
            glib().variantNewFixedArray(G_VARIANT_TYPE_BYTE, sealed.ciphertext.data(), sealed.ciphertext.size(), 1),
            "application/octet-stream");
        GError* error = nullptr;
        // Creating with "replace" updates the item with the same attributes.
        // A locked collection answers IsLocked; nothing here unlocks it.
        auto created = link.secrets(budget, kDefaultCollection, kCollectionInterface, "CreateItem",
                                    glib().variantNew("(a{sv}@(oayays)b)", &properties, secret, TRUE), "(oo)",
                                    "storing the item", &error);
        if (!created) {
            if (!isRemote(error, "org.freedesktop.Secret.Error.NoSuchObject")) fail(error, "storing the item");
            glib().errorFree(error);
            storeMakingTheDefaultCollection(name, label, value, budget);
            return 0;
        }
        const char* prompt = nullptr;
        glib().variantGet(created.get(), "(&o&o)", nullptr, &prompt);
        if (glib().strcmp0(prompt, "/") != 0)
            throw SecureStoreError(SecureStoreStatus::Locked, "The keyring asks the user before storing the item");
        return 0;
    });
}

void SecretServiceStore::remove(const ItemName& name) {
    checkName(name);
    run([&](const Link& link, const Budget& budget) {
        auto items = link.unlockedItems(budget, name);
        for (gsize i = 0, n = glib().variantNChildren(items.get()); i < n; ++i) {
            const char* path = nullptr;
            glib().variantGetChild(items.get(), i, "&o", &path);
            auto deleted = link.secrets(budget, path, kItemInterface, "Delete", nullptr, "(o)", "removing the item");
            const char* prompt = nullptr;
            glib().variantGet(deleted.get(), "(&o)", &prompt);
            if (glib().strcmp0(prompt, "/") != 0)
                throw SecureStoreError(SecureStoreStatus::Locked, "The keyring asks the user before removing the item");
        }
        return 0;
    });
}

}  // namespace viro::platform
