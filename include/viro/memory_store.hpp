// An in-memory secure store for host apps' tests: nothing outlives the
// object. It can be locked to try out how an app copes with a store that
// refuses access.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <viro/export.h>
#include <viro/secure_store_backend.hpp>

namespace viro {

class VIRO_EXPORT MemoryStore : public SecureStoreBackend {
public:
    MemoryStore();
    ~MemoryStore() override;

    std::optional<Bytes> read(const ItemName& name) override;
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override;
    void remove(const ItemName& name) override;

    // While locked, every operation fails with SecureStoreStatus::Locked,
    // as a locked desktop keyring does.
    void setLocked(bool locked);

    // How many items it holds, and the accessibility an item was written with.
    std::size_t size() const;
    std::optional<Accessibility> accessibility(const ItemName& name) const;

private:
    using Key = std::tuple<std::string, std::optional<std::string>, std::string>;
    struct Item {
        Bytes value;
        Accessibility access;
    };
    VIRO_HIDDEN static Key keyOf(const ItemName& name);
    VIRO_HIDDEN void checkUnlocked() const;

    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    bool locked_ = false;
};

}  // namespace viro
