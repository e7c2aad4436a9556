// Taking over the text the request core returns.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <viro/error.hpp>
#include <viro/memory_struct.h>

namespace viro {

// The zero-terminated text of a request-core record, which is freed here;
// empty for a record without memory.
inline std::string takeText(MemoryStruct record) {
    std::unique_ptr<char, decltype(&std::free)> owner(record.memory, &std::free);
    return owner ? std::string(owner.get()) : std::string();
}

// What the transport knew of the request core's last back-channel request on
// this thread: its failure, or the HTTP status of the answer.
std::optional<ErrorCause> lastTransportCause();

}  // namespace viro
