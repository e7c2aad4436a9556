#include "framework/request_core_text.hpp"

namespace viro {

std::optional<ErrorCause> lastTransportCause() { return std::nullopt; }

}  // namespace viro
