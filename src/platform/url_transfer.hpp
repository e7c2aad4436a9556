// One HTTPS transfer of a URLSession on libcurl, run on the calling thread.
#pragma once

#include <atomic>

#include <viro/url_session.hpp>

namespace viro::platform {

// Sends `request` with the configuration's additional headers and waits for
// the outcome. Setting `cancelled` makes a running transfer stop soon with a
// cancelled error.
URLSessionResult performTransfer(const URLSessionConfiguration& configuration, const URLRequest& request,
                                 const std::atomic<bool>& cancelled);

// `url` without user information, query or fragment, for messages.
std::string urlForMessages(std::string_view url);

// Adds one response header line as libcurl hands it over (with its line end)
// to the fields; a status line starts the fields over.
void addResponseHeaderLine(HTTPHeaderFields& headers, std::string_view line);

}  // namespace viro::platform
