// Taking over the text the request core returns.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <viro/memory_struct.h>

namespace viro {

// The zero-terminated text of a request-core record, which is freed here;
// empty for a record without memory.
inline std::string takeText(MemoryStruct record) {
    std::unique_ptr<char, decltype(&std::free)> owner(record.memory, &std::free);
    return owner ? std::string(owner.get()) : std::string();
}

}  // namespace viro
