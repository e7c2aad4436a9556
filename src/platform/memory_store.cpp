/*
 * Keeps items in a map in process memory, keyed by service, access group and account. Reading,
 * writing and removing take the mutex, then fail with Locked while the lock flag is set; the count
 * and the accessibility lookup answer even then. Flag and map share one mutex, so the lock state
 * cannot change in the middle of an operation.
 */
#include <viro/memory_store.hpp>

namespace viro {

MemoryStore::MemoryStore() = default;
MemoryStore::~MemoryStore() = default;

MemoryStore::Key MemoryStore::keyOf(const ItemName& name) { return {name.service, name.accessGroup, name.account}; }

// The caller must already hold mutex_: the flag is read here without locking.
void MemoryStore::checkUnlocked() const {
    if (locked_) throw SecureStoreError(SecureStoreStatus::Locked, "The secure store is locked");
}

std::optional<Bytes> MemoryStore::read(const ItemName& name) {
    std::lock_guard lock(mutex_);
    checkUnlocked();
    auto it = items_.find(keyOf(name));
    if (it == items_.end()) return std::nullopt;
    return it->second.value;
}

void MemoryStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) {
    std::lock_guard lock(mutex_);
    checkUnlocked();
    items_[keyOf(name)] = Item{Bytes(value.begin(), value.end()), access};
}

void MemoryStore::remove(const ItemName& name) {
    std::lock_guard lock(mutex_);
    checkUnlocked();
    items_.erase(keyOf(name));
}

void MemoryStore::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

std::size_t MemoryStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::optional<Accessibility> MemoryStore::accessibility(const ItemName& name) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(keyOf(name));
    if (it == items_.end()) return std::nullopt;
    return it->second.access;
}

}  // namespace viro
