#include "platform/secret_service_store.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <viro/secure_store_deadline.hpp>

#include "platform/bundle_info.hpp"
#include "platform/dbus_connection.hpp"
#include "platform/secret_service_first_collection.hpp"
#include "platform/secret_session.hpp"
#include "platform/utf8.hpp"

namespace viro::platform {
namespace {

using Clock = std::chrono::steady_clock;
using dbus::Message;
using dbus::MessageType;
using dbus::Value;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kSchemaName = "viro.GenericPassword";
constexpr const char* kEncryption = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// The attributes libsecret would give the item for the schema, schema name
// included, so that items written before and by libsecret itself match.
Value attributesOf(const ItemName& name) {
    std::vector<Value> entries;
    const auto add = [&](const char* key, const std::string& value) {
        entries.push_back(Value::dictEntry(Value::string(key), Value::string(value)));
    };
    add("service", name.service);
    add("access-group", name.accessGroup.value_or(""));
    add("account", name.account);
    add("xdg:schema", kSchemaName);
    return Value::array("{ss}", std::move(entries));
}

// What a user sees of the item in the keyring manager: whose it is and what
// it holds, in words. Every app's items share one service, so without the
// app's name all logins would look alike. Only names go in, never the value.
std::string labelOf(const ItemName& name) {
    // The keys the sign-in controller stores its login under.
    static constexpr std::string_view kTokenKey = "viroToken";
    static constexpr std::string_view kStateKey = "viroCurrentState";
    std::string what;
    if (name.account == kTokenKey)
        what = "sign-in token";
    else if (name.account == kStateKey)
        what = "sign-in state";
    else
        what = "\"" + name.account + "\"";
    // A login shared between apps on purpose carries the name of the app
    // that stored it last; the group says why another app's name shows.
    std::string origin = "VIRO";
    if (name.accessGroup && name.accessGroup->starts_with("group.")) origin += ", shared in " + *name.accessGroup;
    // A label must be UTF-8; a program name need not be.
    const auto app = hostAppName();
    const std::string prefix = app && isUtf8(*app) ? *app + ": " : "";
    return prefix + what + " (" + origin + ")";
}

void checkName(const ItemName& name) {
    for (const std::string* text : {&name.service, &name.account})
        if (text->empty() || text->find('\0') != std::string::npos || !isUtf8(*text))
            throw SecureStoreError(SecureStoreStatus::InvalidArgument,
                                   "Service and key must be non-empty UTF-8 text without zero bytes");
    if (name.accessGroup && (name.accessGroup->find('\0') != std::string::npos || !isUtf8(*name.accessGroup)))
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

[[noreturn]] void answeredOddly(const char* doing) {
    throw SecureStoreError(SecureStoreStatus::Unavailable,
                           std::string("The Secret Service answered oddly while ") + doing);
}

[[noreturn]] void failConnection(const dbus::ConnectionError& error, const char* doing) {
    if (error.kind() == dbus::ConnectionError::Kind::TimedOut) outOfTime(doing);
    throw Vanished(std::string("The Secret Service went away while ") + doing + ": " + error.what());
}

// An error the daemon or the bus answered a call with.
[[noreturn]] void failReply(const Message& reply, const char* doing) {
    const std::string message = std::string(" while ") + doing + ": " + reply.errorText();
    const std::string& name = reply.errorName;
    // The daemon this link knew is gone (or forgot our session): its
    // unique name is unknown now, or it left without answering.
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Disconnected" ||
        name == "org.freedesktop.Secret.Error.NoSession")
        throw Vanished("The Secret Service went away" + message);
    if (name == "org.freedesktop.Secret.Error.IsLocked")
        throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
    throw SecureStoreError(SecureStoreStatus::Unavailable, "The Secret Service failed" + message);
}

// The values of a successful reply of the expected types; throws otherwise.
const std::vector<Value>& valuesOf(const Message& reply, std::string_view signature, const char* doing) {
    if (reply.type == MessageType::Error) failReply(reply, doing);
    if (reply.signature() != signature) answeredOddly(doing);
    return reply.body;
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
    // When every wait of the operation ends; throws once that has passed.
    Clock::time_point end(const char* doing) const {
        (void)left(doing);
        return end_;
    }

private:
    Clock::time_point end_;
};

namespace {

// A call on its way, answered later, so that the round trips of calls made
// meanwhile overlap its own. Dropped unanswered, its reply is skipped when
// it comes; nothing waits for it.
class PendingCall {
public:
    PendingCall(dbus::Connection& bus, std::uint32_t serial, const char* doing)
        : bus_(&bus), serial_(serial), doing_(doing) {}
    ~PendingCall() {
        if (bus_) bus_->forget(serial_);
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // The reply: a return, or an error the caller may handle. Throws when
    // none came in time or the connection failed.
    Message take(const SecretServiceStore::Budget& budget) {
        dbus::Connection* bus = std::exchange(bus_, nullptr);
        try {
            return bus->await(serial_, budget.end(doing_));
        } catch (const dbus::ConnectionError& e) {
            failConnection(e, doing_);
        } catch (const dbus::MessageError&) {
            answeredOddly(doing_);
        } catch (...) {
            bus->forget(serial_);  // the budget ran out before the wait
            throw;
        }
    }

private:
    dbus::Connection* bus_;
    std::uint32_t serial_;
    const char* doing_;
};

}  // namespace

struct SecretServiceStore::Link {
    std::unique_ptr<dbus::Connection> bus;
    SecretSession session;
    std::string sessionPath;
    // The unique name of the daemon: calls go to it, not to the well-known
    // name, so that a successor (which knows nothing of this session) is
    // never asked by mistake and its arrival shows as ServiceUnknown.
    std::string owner;

    // The call on its way; throws when the budget is spent.
    std::unique_ptr<PendingCall> send(const Budget& budget, const std::string& destination, const char* path,
                                      const char* iface, const char* method, std::vector<Value> args,
                                      const char* doing) const {
        auto call = Message::methodCall(destination, path, iface, method, std::move(args));
        // Nothing here may start a daemon behind the caller's back: the
        // start, when there is one, is asked for on its own.
        call.flags = dbus::kNoAutoStart;
        try {
            return std::make_unique<PendingCall>(*bus, bus->send(call, budget.end(doing)), doing);
        } catch (const dbus::ConnectionError& e) {
            failConnection(e, doing);
        } catch (const dbus::MessageError& e) {
            throw SecureStoreError(SecureStoreStatus::Internal,
                                   std::string("The call could not be made while ") + doing + ": " + e.what());
        }
    }

    // The reply, which may be an error.
    Message call(const Budget& budget, const std::string& destination, const char* path, const char* iface,
                 const char* method, std::vector<Value> args, const char* doing) const {
        return send(budget, destination, path, iface, method, std::move(args), doing)->take(budget);
    }

    // The values of the daemon's successful reply; throws for an error.
    std::vector<Value> secrets(const Budget& budget, const char* path, const char* iface, const char* method,
                               std::vector<Value> args, std::string_view replyType, const char* doing) const {
        return valuesOf(call(budget, owner, path, iface, method, std::move(args), doing), replyType, doing);
    }

    std::vector<Value> busCall(const Budget& budget, const char* method, std::vector<Value> args,
                               std::string_view replyType, const char* doing) const {
        return valuesOf(call(budget, kBusName, kBusPath, kBusName, method, std::move(args), doing), replyType, doing);
    }

    // Whether a call to the default collection failed because there is
    // none. Daemons say so in different words: NoSuchObject, or that no
    // object is at the alias's path, in which case the alias is asked about.
    bool lacksDefaultCollection(const Budget& budget, const Message& reply) const {
        if (reply.type != MessageType::Error) return false;
        if (reply.errorName == "org.freedesktop.Secret.Error.NoSuchObject") return true;
        if (reply.errorName != "org.freedesktop.DBus.Error.UnknownObject" &&
            reply.errorName != "org.freedesktop.DBus.Error.UnknownMethod")
            return false;
        const Message alias = call(budget, owner, kSecretsPath, kServiceInterface, "ReadAlias",
                                   {Value::string("default")}, "looking up the default collection");
        return alias.type == MessageType::MethodReturn && alias.signature() == "o" && alias.body[0].text == "/";
    }

    static std::vector<Value> lockedQuestion() {
        return {Value::string(kCollectionInterface), Value::string("Locked")};
    }

    // Throws Locked when the collection new items go to is locked. Only asked
    // when a search found nothing: a locked keyring cannot vouch for that.
    void requireUnlockedDefault(const Budget& budget) const {
        // Daemons that serve the alias's own path answer in one round trip;
        // for the others the alias is looked up first.
        Message locked = lockedProperty(budget, kDefaultCollection);
        if (locked.type == MessageType::Error) {
            const auto alias = secrets(budget, kSecretsPath, kServiceInterface, "ReadAlias",
                                       {Value::string("default")}, "o", "looking up the default collection");
            if (alias[0].text == "/") return;  // no default collection: nothing can be hidden in it
            locked = lockedProperty(budget, alias[0].text.c_str());
        }
        requireUnlocked(locked);
    }

    static void requireUnlocked(const Message& lockedReply) {
        const auto& value = valuesOf(lockedReply, "v", "asking whether the keyring is locked");
        const Value& inner = value[0].items[0];
        if (inner.type() == 'b' && inner.number != 0)
            throw SecureStoreError(SecureStoreStatus::Locked, "The keyring is locked");
    }

    Message lockedProperty(const Budget& budget, const char* collection) const {
        return call(budget, owner, collection, kPropertiesInterface, "Get", lockedQuestion(),
                    "asking whether the keyring is locked");
    }

    // The paths of the matching unlocked items. Locked when a match is
    // locked, or when nothing matches and the default collection is locked.
    // A search unlocks nothing, so nothing prompts.
    std::vector<std::string> unlockedItems(const Budget& budget, const ItemName& name) const {
        // Whether the default collection is locked matters only when nothing
        // matches, but asked after the search it would double the time a
        // read of an absent item takes. Asked right behind the search, its
        // answer is there when the search's is; when something matched, it
        // is skipped unread.
        auto search = send(budget, owner, kSecretsPath, kServiceInterface, "SearchItems", {attributesOf(name)},
                           "searching for the item");
        auto lockQuestion = send(budget, owner, kDefaultCollection, kPropertiesInterface, "Get", lockedQuestion(),
                                 "asking whether the keyring is locked");
        const auto found = valuesOf(search->take(budget), "aoao", "searching for the item");
        if (!found[1].items.empty())
            throw SecureStoreError(SecureStoreStatus::Locked, "The item is in a locked keyring");
        std::vector<std::string> unlocked;
        for (const Value& path : found[0].items) unlocked.push_back(path.text);
        if (unlocked.empty()) {
            const Message answer = lockQuestion->take(budget);
            if (answer.type != MessageType::Error)
                requireUnlocked(answer);
            else
                requireUnlockedDefault(budget);  // a daemon that does not serve the alias's path: the long way
        }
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
    // Without an address the bus socket is looked for in the runtime folder
    // only; nothing here starts a bus behind the host's back.
    std::vector<dbus::Endpoint> endpoints;
    try {
        endpoints = dbus::sessionBusEndpoints();
    } catch (const dbus::ConnectionError&) {
        return absent("The session bus address cannot be read");
    }
    if (endpoints.empty()) return absent("There is no session bus");

    // A connection of our own, which no other code in the host shares or
    // closes.
    auto link = std::make_shared<Link>();
    try {
        link->bus = dbus::Connection::open(endpoints, budget.end("connecting to the session bus"));
    } catch (const dbus::ConnectionError& e) {
        if (e.kind() == dbus::ConnectionError::Kind::TimedOut) outOfTime("connecting to the session bus");
        return absent("The session bus does not answer");
    }

    // Secrets travel encrypted under a key agreed with this daemon; one that
    // cannot encrypt gets them as they are, as libsecret would do.
    const Bytes& mine = link->session.publicValue();
    const auto openSession = [&](const std::string& destination) {
        return link->send(budget, destination, kSecretsPath, kServiceInterface, "OpenSession",
                          {Value::string(kEncryption), Value::variant(Value::byteArray(mine))}, "opening a session");
    };

    // Who serves the name now; when nobody does, whether the bus can start
    // someone. Only "nobody, and nobody to start" means there is none. The
    // session is asked for together with the owner, from whoever owns the
    // name: a start-up then waits for one round trip instead of two. Should
    // the name change hands in between, the session is unknown to the owner
    // and the first call finds the daemon gone, which connects again.
    const char* const askingOwner = "asking the bus for the Secret Service";
    auto ownerCall =
        link->send(budget, kBusName, kBusPath, kBusName, "GetNameOwner", {Value::string(kSecretsName)}, askingOwner);
    auto sessionCall = openSession(kSecretsName);
    // The daemon does its half of the key agreement meanwhile.
    SecretSession::prepare();
    Message owner = ownerCall->take(budget);
    if (owner.type == MessageType::Error) {
        sessionCall.reset();  // asked of nobody
        if (owner.errorName != "org.freedesktop.DBus.Error.NameHasNoOwner") failReply(owner, askingOwner);
        const auto names = link->busCall(budget, "ListActivatableNames", {}, "as",
                                         "asking the bus whether it can start the Secret Service");
        bool activatable = false;
        for (const Value& name : names[0].items) activatable = activatable || name.text == kSecretsName;
        if (!activatable) return absent("No Secret Service answers on the session bus");
        const Message started = link->call(budget, kBusName, kBusPath, kBusName, "StartServiceByName",
                                           {Value::string(kSecretsName), Value::uint32(0)},
                                           "starting the Secret Service");
        if (started.type == MessageType::Error)
            throw SecureStoreError(SecureStoreStatus::Unavailable,
                                   "The Secret Service did not start: " + started.errorText());
        owner = link->call(budget, kBusName, kBusPath, kBusName, "GetNameOwner", {Value::string(kSecretsName)},
                           askingOwner);
    }
    link->owner = valuesOf(owner, "s", askingOwner)[0].text;

    if (!sessionCall) sessionCall = openSession(link->owner);
    Message opened = sessionCall->take(budget);
    if (opened.type == MessageType::Error && opened.errorName == "org.freedesktop.DBus.Error.NotSupported") {
        opened = link->call(budget, link->owner, kSecretsPath, kServiceInterface, "OpenSession",
                            {Value::string("plain"), Value::variant(Value::string(""))}, "opening a session");
        (void)valuesOf(opened, "vo", "opening a session");
        link->session.agreePlain();
    } else {
        const auto& output = valuesOf(opened, "vo", "opening a session");
        const Value& theirs = output[0].items[0];
        if (theirs.signature != "ay")
            throw SecureStoreError(SecureStoreStatus::Unavailable, "The Secret Service answered the session oddly");
        link->session.agree(theirs.bytes);
    }
    link->sessionPath = opened.body[1].text;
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
        const auto unlocked = link.unlockedItems(budget, name);
        if (unlocked.empty()) return std::nullopt;
        const auto reply = link.secrets(budget, unlocked.front().c_str(), kItemInterface, "GetSecret",
                                        {Value::objectPath(link.sessionPath)}, "(oayays)", "reading the item");
        const Value& encoded = reply[0];
        return link.session.decrypt(encoded.items[1].bytes, encoded.items[2].bytes);
    });
}

void SecretServiceStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility) {
    checkName(name);
    const std::string label = labelOf(name);
    run([&](const Link& link, const Budget& budget) {
        std::vector<Value> properties;
        properties.push_back(Value::dictEntry(Value::string("org.freedesktop.Secret.Item.Label"),
                                              Value::variant(Value::string(label))));
        properties.push_back(Value::dictEntry(Value::string("org.freedesktop.Secret.Item.Attributes"),
                                              Value::variant(attributesOf(name))));
        auto sealed = link.session.encrypt(value);
        Value secret = Value::structure({Value::objectPath(link.sessionPath), Value::byteArray(sealed.iv),
                                         Value::byteArray(sealed.ciphertext),
                                         Value::string("application/octet-stream")});
        // Creating with "replace" updates the item with the same attributes.
        // A locked collection answers IsLocked; nothing here unlocks it.
        const char* const doing = "storing the item";
        std::vector<Value> args;
        args.push_back(Value::array("{sv}", std::move(properties)));
        args.push_back(std::move(secret));
        args.push_back(Value::boolean(true));
        const Message created =
            link.call(budget, link.owner, kDefaultCollection, kCollectionInterface, "CreateItem", std::move(args), doing);
        if (link.lacksDefaultCollection(budget, created)) {
            storeMakingTheDefaultCollection(name, label, value, budget.left(doing));
            return 0;
        }
        if (valuesOf(created, "oo", doing)[1].text != "/")
            throw SecureStoreError(SecureStoreStatus::Locked, "The keyring asks the user before storing the item");
        return 0;
    });
}

void SecretServiceStore::remove(const ItemName& name) {
    checkName(name);
    run([&](const Link& link, const Budget& budget) {
        for (const std::string& path : link.unlockedItems(budget, name)) {
            const auto deleted = link.secrets(budget, path.c_str(), kItemInterface, "Delete", {}, "o",
                                              "removing the item");
            if (deleted[0].text != "/")
                throw SecureStoreError(SecureStoreStatus::Locked, "The keyring asks the user before removing the item");
        }
        return 0;
    });
}

}  // namespace viro::platform
