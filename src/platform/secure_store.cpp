/*
 * Each read, write and removal follows one path on the calling thread: the time budget is checked,
 * a pass through the exit gate is taken, and the key is joined with the service and access group
 * into the name the backend gets. The text forms go through the data forms and so inherit those
 * checks. A store object is a small value around a shared backend and takes no lock of its own.
 */
#include <viro/secure_store.hpp>

#include <utility>

#include "platform/exit_gate.hpp"
#include "platform/utf8.hpp"

namespace viro {
namespace {

// Store work that would start while the process exits fails like a store
// that does not answer: a login must not be read or written half-way.
void requireOpen(const platform::ExitGate::Pass& pass) {
    if (!pass) throw SecureStoreError(SecureStoreStatus::Unavailable, "The process is exiting");
}

}  // namespace

SecureStore::SecureStore(std::shared_ptr<SecureStoreBackend> backend, std::string service,
                         std::optional<std::string> accessGroup, Accessibility access)
    : backend_(std::move(backend)), service_(std::move(service)), accessGroup_(std::move(accessGroup)),
      access_(access) {}

SecureStore SecureStore::open(std::string service) {
    return SecureStore(secure_store::backend(), std::move(service), std::nullopt, Accessibility::Default);
}

SecureStore SecureStore::open(std::string service, std::string accessGroup) {
    return SecureStore(secure_store::backend(), std::move(service), std::move(accessGroup), Accessibility::Default);
}

SecureStore SecureStore::open(std::shared_ptr<SecureStoreBackend> backend, std::string service,
                              std::optional<std::string> accessGroup) {
    // Refused here because the item operations dereference backend_ without checking it.
    if (!backend) throw SecureStoreError(SecureStoreStatus::InvalidArgument, "No secure-store backend was given");
    return SecureStore(std::move(backend), std::move(service), std::move(accessGroup), Accessibility::Default);
}

// The copy shares this store's backend, service and group, so both reach the same items. The new
// setting shows only in writes, since reads and removals do not pass it on.
SecureStore SecureStore::withAccessibility(Accessibility access) const {
    SecureStore copy = *this;
    copy.access_ = access;
    return copy;
}

ItemName SecureStore::nameFor(std::string_view key) const { return ItemName{service_, accessGroup_, std::string(key)}; }

std::optional<Bytes> SecureStore::readData(std::string_view key) const {
    secure_store::Deadline::check();
    // Declared before the backend call and alive until the function returns, so the whole call
    // runs under the pass.
    const platform::ExitGate::Pass pass;
    requireOpen(pass);
    return backend_->read(nameFor(key));
}

std::optional<std::string> SecureStore::readText(std::string_view key) const {
    auto bytes = readData(key);
    // Nothing from the backend stays nothing, while bytes that are not text throw below, so a
    // caller can tell the two apart.
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!platform::isUtf8(text))
        throw SecureStoreError(SecureStoreStatus::NotText, "The stored item is not UTF-8 text");
    return text;
}

void SecureStore::writeData(std::span<const std::uint8_t> value, std::string_view key) const {
    secure_store::Deadline::check();
    const platform::ExitGate::Pass pass;
    requireOpen(pass);
    backend_->write(nameFor(key), value, access_);
}

void SecureStore::writeText(std::string_view value, std::string_view key) const {
    writeData({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}, key);
}

void SecureStore::remove(std::string_view key) const {
    secure_store::Deadline::check();
    const platform::ExitGate::Pass pass;
    requireOpen(pass);
    backend_->remove(nameFor(key));
}

}  // namespace viro
