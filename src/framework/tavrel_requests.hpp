// The two fixed requests of the Tavrel client.
#pragma once

#include <viro/url_session.hpp>

namespace viro {

// GET https://<API host>/qens/v2/services/, 60-second time-out, no headers of
// its own, no body.
URLRequest tavrelServicesRequest();

// GET https://<API host>/qens/v2/services/201/clients, otherwise the same.
URLRequest tavrelClientsRequest();

}  // namespace viro
