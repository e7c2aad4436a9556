// The one line a swallowed secure-store failure leaves on standard output.
#pragma once

#include <exception>

namespace viro {

// Writes "error: " and the failure's description as one line. The store's
// errors describe the failure, never a stored value, so the line is safe to
// show.
void writeStoreErrorLine(const std::exception& failure);

}  // namespace viro
