// showContent and fileSize: small file helpers of the service library.
#include <cstdio>
#include <memory>

#include <viro/core_crypto.h>

namespace {

struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose never gets null.
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A null path gives an empty File, just as a failed fopen does, so callers need one check.
File openForReading(const char* path, const char* mode) {
    return File(path != nullptr ? std::fopen(path, mode) : nullptr);
}

}  // namespace

extern "C" {

void showContent(const char* path) {
    const File file = openForReading(path, "r");
    if (!file) return;
    // The int keeps EOF apart from a 0xFF byte.
    for (int c = std::fgetc(file.get()); c != EOF; c = std::fgetc(file.get())) std::putchar(c);
}

// Takes the position after seeking to the end; an empty file gives 0, a failure -1.
int32_t fileSize(const char* path) {
    const File file = openForReading(path, "rb");
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file.get());
    if (size < 0) return -1;
    return static_cast<int32_t>(size);
}

}  // extern "C"
