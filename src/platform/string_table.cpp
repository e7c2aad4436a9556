#include <viro/string_table.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/localized_string.hpp"

namespace viro {
namespace {

// Readers take a snapshot, so a lookup never holds the lock while copying a
// translation and a host may replace the table at any time.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<const StringTable> table;
};

Installed& installed() {
    static Installed* state = new Installed;
    return *state;
}

std::shared_ptr<const StringTable> current() {
    std::lock_guard lock(installed().mutex);
    return installed().table;
}

}  // namespace

namespace strings {

void install(StringTable table) {
    auto shared = std::make_shared<const StringTable>(std::move(table));
    std::lock_guard lock(installed().mutex);
    installed().table = std::move(shared);
}

void clear() {
    std::lock_guard lock(installed().mutex);
    installed().table.reset();
}

}  // namespace strings

namespace platform {

std::string localizedString(std::string_view key, std::string_view fallback) {
    if (auto table = current()) {
        auto it = table->find(std::string(key));
        if (it != table->end()) return it->second;
    }
    return std::string(fallback.empty() ? key : fallback);
}

}  // namespace platform
}  // namespace viro
