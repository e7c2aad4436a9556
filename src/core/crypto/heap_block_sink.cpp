/*
 * Collects bytes in a growing heap block and hands that block over without a final copy. Bytes
 * arrive in one of two ways: OpenSSL writes them through a custom BIO whose data pointer owns the
 * block, or a loop reads them from a source BIO straight into the block's free space. Until it is
 * released the block belongs to its Block object, which frees it on failure; afterwards the
 * receiver must free it.
 */
#include "core/crypto/heap_block_sink.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace viro::crypto {
namespace {

// Keeps size at or below capacity; data is null only before the first reservation and after
// release.
struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool failed = false;

    ~Block() { std::free(data); }

    bool reserve(std::size_t wanted) {
        if (wanted <= capacity) return true;
        auto* grown = static_cast<char*>(std::realloc(data, wanted));
        if (grown == nullptr) return false;
        data = grown;
        capacity = wanted;
        return true;
    }

    bool makeRoom() {
        if (size < capacity) return true;
        if (capacity > std::numeric_limits<std::size_t>::max() / 4) return false;
        // Doubling keeps reallocations few: a full block of 1000 grows to 4096, one of 10000 to
        // 20000.
        return reserve(std::max<std::size_t>(capacity * 2, 4096));
    }

    std::optional<MemoryStruct> release() {
        if (data == nullptr) return std::nullopt;
        // An empty result skips this, since realloc to size 0 may free the block, and keeps its
        // non-null pointer. If shrinking fails, the larger block is still valid.
        if (size > 0 && size < capacity) {
            // Shrinking a large block gives pages back without copying.
            if (auto* exact = static_cast<char*>(std::realloc(data, size))) data = exact;
        }
        const MemoryStruct result{data, size};
        data = nullptr;
        size = capacity = 0;
        return result;
    }

    bool append(const char* bytes, std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / 2 - size) return false;
        // With 900 of 1000 bytes used, adding 200 grows the block to 2000, adding 5000 to 5900.
        if (size + count > capacity && !reserve(std::max(size + count, capacity * 2))) return false;
        std::memcpy(data + size, bytes, count);
        size += count;
        return true;
    }
};

Block* blockOf(BIO* bio) { return static_cast<Block*>(BIO_get_data(bio)); }

int write(BIO* bio, const char* bytes, int count) {
    Block* block = blockOf(bio);
    if (block == nullptr || count < 0) return -1;
    if (!block->append(bytes, static_cast<std::size_t>(count))) {
        // Remembered so that takeHeapBlock refuses a truncated result even if the writer ignored
        // the error.
        block->failed = true;
        return -1;
    }
    return count;
}

// Nothing is buffered, so a flush succeeds at once.
long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int destroy(BIO* bio) {
    // After a release the data pointer is null, and this frees only the Block itself.
    delete blockOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* method() {
    // Made once and kept for the life of the process, as OpenSSL's own
    // methods are.
    static BIO_METHOD* const shared = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m = BIO_meth_new((index > 0 ? index : 0) | BIO_TYPE_SOURCE_SINK, "heap block sink");
        if (m != nullptr &&
            (!BIO_meth_set_write(m, write) || !BIO_meth_set_ctrl(m, control) || !BIO_meth_set_destroy(m, destroy))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return shared;
}

}  // namespace

BioPtr heapBlockSink(std::size_t expected) {
    if (method() == nullptr) return nullptr;
    BioPtr sink(BIO_new(method()));
    if (!sink) return nullptr;
    auto* block = new (std::nothrow) Block;
    if (block == nullptr) return nullptr;
    // From here the BIO owns the block, so the early return below frees both.
    BIO_set_data(sink.get(), block);
    BIO_set_init(sink.get(), 1);
    if (!block->reserve(expected > 0 ? expected : 1)) return nullptr;
    return sink;
}

std::optional<MemoryStruct> takeHeapBlock(BIO* sink) {
    Block* block = blockOf(sink);
    if (block == nullptr || block->failed) return std::nullopt;
    return block->release();
}

std::optional<MemoryStruct> drainIntoHeapBlock(BIO* source, std::size_t expected) {
    Block block;
    if (!block.reserve(expected > 0 ? expected : 1)) return std::nullopt;
    for (;;) {
        // Guarantees room for at least one byte; a read of length 0 would look like the end of the
        // source.
        if (!block.makeRoom()) return std::nullopt;
        const std::size_t room = std::min<std::size_t>(block.capacity - block.size, INT_MAX);
        const int got = BIO_read(source, block.data + block.size, static_cast<int>(room));
        if (got == 0) break;
        if (got < 0) return std::nullopt;
        block.size += static_cast<std::size_t>(got);
    }
    return block.release();
}

}  // namespace viro::crypto
