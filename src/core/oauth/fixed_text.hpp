#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace viro::core {

// A zero-filled text buffer of fixed capacity that refuses, rather than
// truncates, anything that would not fit with its terminating zero. Once an
// append has failed the buffer stays failed.
template <std::size_t Capacity>
class FixedText {
public:
    bool append(std::string_view text) {
        if (failed_ || text.size() > Capacity - 1 - length_) {
            failed_ = true;
            return false;
        }
        std::memcpy(data_.data() + length_, text.data(), text.size());
        length_ += text.size();
        return true;
    }

    bool append(std::initializer_list<std::string_view> parts) {
        for (auto part : parts)
            if (!append(part)) return false;
        return true;
    }

    bool ok() const { return !failed_; }
    const char* c_str() const { return data_.data(); }
    std::size_t size() const { return length_; }
    const std::array<char, Capacity>& bytes() const { return data_; }

private:
    std::array<char, Capacity> data_{};
    std::size_t length_ = 0;
    bool failed_ = false;
};

}  // namespace viro::core
