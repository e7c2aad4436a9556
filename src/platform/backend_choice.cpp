#include "platform/backend_choice.hpp"

#include <viro/memory_store.hpp>

namespace viro::platform {

// Until the persistent backends exist every choice keeps items in memory.
std::shared_ptr<SecureStoreBackend> chooseBackend(std::string_view) { return std::make_shared<MemoryStore>(); }

}  // namespace viro::platform
