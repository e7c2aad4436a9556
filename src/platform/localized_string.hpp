// Looks texts up in the string table the host app installed
// (viro/string_table.hpp).
#pragma once

#include <string>
#include <string_view>

namespace viro::platform {

// The table's translation of key; without one, fallback when it is not
// empty; otherwise key itself.
std::string localizedString(std::string_view key, std::string_view fallback);

}  // namespace viro::platform
