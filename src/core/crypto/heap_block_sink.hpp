// An output stream that collects bytes in a malloc block the caller finally
// takes over, so results need no extra copy and are released with free().
#pragma once

#include <cstddef>
#include <optional>

#include <viro/memory_struct.h>

#include "core/crypto/openssl_support.hpp"

namespace viro::crypto {

// A new sink; `expected` bytes are reserved up front (the block grows past
// them when needed). Null when memory runs out.
BioPtr heapBlockSink(std::size_t expected);

// The collected bytes as a result record (a one-byte block for no bytes);
// the sink is empty afterwards. nullopt if a write failed or memory ran out.
std::optional<MemoryStruct> takeHeapBlock(BIO* sink);

// Reads `source` to its end straight into a heap block, reserving
// `expected` bytes up front: large reads let filters such as a cipher write
// their output in place. nullopt on a read error or when memory runs out.
std::optional<MemoryStruct> drainIntoHeapBlock(BIO* source, std::size_t expected);

}  // namespace viro::crypto
