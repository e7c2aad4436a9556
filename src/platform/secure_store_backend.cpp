// Which backend the secure store uses: the host's choice if it made one,
// otherwise the one the setting names, chosen once and kept.
#include <viro/secure_store_backend.hpp>

#include <mutex>
#include <utility>

#include <viro/memory_store.hpp>
#include <viro/settings.hpp>

#include "platform/backend_choice.hpp"

namespace viro {

SecureStoreBackend::~SecureStoreBackend() = default;

namespace {

struct Selection {
    std::mutex mutex;
    std::shared_ptr<SecureStoreBackend> backend;
};

Selection& selection() {
    static Selection* s = new Selection;
    return *s;
}

}  // namespace

namespace secure_store {

void setBackend(std::shared_ptr<SecureStoreBackend> backend) {
    std::lock_guard lock(selection().mutex);
    selection().backend = std::move(backend);
}

std::shared_ptr<SecureStoreBackend> backend() {
    // The lock is held while choosing so that concurrent first users share
    // one backend; the choice is bounded in time.
    std::lock_guard lock(selection().mutex);
    if (!selection().backend) selection().backend = platform::chooseBackend(settings::get(Setting::SecureStore));
    return selection().backend;
}

}  // namespace secure_store
}  // namespace viro
